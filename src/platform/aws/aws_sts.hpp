#pragma once

#include <string>

#include "platform/aws/aws_credentials.hpp"

namespace velmora::platform::aws {

// Where STS requests go: "scheme://host[:port]" and the region they are signed for.
struct StsEndpoint {
    std::string url;
    std::string region;
    std::string ca_bundle;
};

// The regional STS endpoint for `region` (amazonaws.com.cn for cn-* regions,
// sts-fips hosts when `fips`).
std::string sts_default_endpoint(const std::string& region, bool fips);

// AssumeRoleWithWebIdentity (an unsigned request). Throws Failure ("S3") naming
// the role and STS's error code and message; never the token.
AwsCredentials sts_assume_role_with_web_identity(const StsEndpoint& sts,
                                                 const std::string& role_arn,
                                                 const std::string& session_name,
                                                 const std::string& token);

// Parameters of an AssumeRole call besides the role.
struct AssumeRoleOptions {
    std::string session_name;
    std::string external_id;       // empty: none
    std::string duration_seconds;  // empty: STS's default
};

// AssumeRole, signed with `source` credentials. Throws Failure ("S3") as above.
AwsCredentials sts_assume_role(const StsEndpoint& sts, const AwsCredentials& source,
                               const std::string& role_arn, const AssumeRoleOptions& options);

// Parses an STS answer: credentials from <Credentials>, or Failure ("S3") naming
// `action`, `role_arn`, the HTTP status and the <Error> code and message.
AwsCredentials sts_credentials_from_xml(long status, const std::string& body,
                                        const std::string& action, const std::string& role_arn);

// A session name when none is configured: "velmora-installer-" + the Unix time.
std::string default_role_session_name();

}  // namespace velmora::platform::aws
