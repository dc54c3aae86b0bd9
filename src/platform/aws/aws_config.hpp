#pragma once

#include <memory>
#include <string>

#include "platform/aws/aws_credentials.hpp"
#include "platform/aws/aws_retry_policy.hpp"

namespace velmora::platform::aws {

// Everything the S3 client needs, resolved from the environment and the shared
// AWS files.
struct S3Settings {
    AwsCredentials credentials;
    std::string credential_source;  // where the credentials came from, for messages
    std::string region = "us-east-1";
    bool region_configured = false;  // false: us-east-1 by default, follow region redirects
    std::string region_source;       // where the region was set, for messages
    std::string endpoint;            // "scheme://host[:port]"; empty: the standard AWS endpoint
    bool path_style = false;         // true: endpoint/bucket/key; false: bucket.host/key
    bool use_fips = false;
    bool use_dualstack = false;
    std::string ca_bundle;  // empty: the system's CA store
    int max_attempts = 3;
    RetryMode retry_mode = RetryMode::Legacy;
    // The state of the retry mode, shared by every copy of these settings (so by
    // the version fetch and the package download); empty: legacy retries.
    std::shared_ptr<RetryPolicy> retry;
    bool validate_checksums = true;
};

// Reads the standard AWS environment variables and shared files and walks the
// default credential chain. Throws Failure ("S3") when no credentials are found
// or the configuration is unusable; its text never holds a secret.
S3Settings resolve_s3_settings();

}  // namespace velmora::platform::aws
