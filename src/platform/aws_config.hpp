#pragma once

#include <string>

namespace velmora::platform {

struct AwsCredentials {
    std::string access_key_id;
    std::string secret_access_key;
    std::string session_token;  // empty when none
};

// Everything the S3 client needs, resolved from the environment and the shared
// AWS files.
struct S3Settings {
    AwsCredentials credentials;
    std::string region = "us-east-1";
    bool region_configured = false;  // false: us-east-1 by default, follow region redirects
    std::string endpoint;            // "scheme://host[:port]"; empty: the standard AWS endpoint
    bool path_style = false;         // true: endpoint/bucket/key; false: bucket.host/key
    bool use_fips = false;
    bool use_dualstack = false;
    std::string ca_bundle;           // empty: the system's CA store
    int max_attempts = 3;
    bool validate_checksums = true;
};

// Reads the standard AWS environment variables and shared files. Throws Failure
// ("S3") when no credentials are found.
S3Settings resolve_s3_settings();

}  // namespace velmora::platform
