#pragma once

#include <optional>
#include <string>

#include "platform/aws/aws_credentials.hpp"

namespace velmora::platform::aws {

// Container credentials from AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or _FULL_URI;
// nullopt when neither is set. Throws Failure ("S3") when the endpoint is not
// allowed, cannot be reached or gives no credentials.
std::optional<AwsCredentials> container_credentials(const std::string& ca_bundle);

// The outcome of asking the EC2 instance metadata service (IMDSv2 only).
struct ImdsResult {
    std::optional<AwsCredentials> credentials;
    std::string why_not;  // set when there are no credentials
};

// Asks the endpoint `endpoint` ("http://host[:port]") for a session token, the
// instance's role and its credentials, each exchange limited to 1 s connect and
// 1 s answer. Never throws for an unreachable or refusing service.
ImdsResult imds_credentials(const std::string& endpoint);

// The instance metadata endpoint configured by AWS_EC2_METADATA_SERVICE_ENDPOINT,
// else by the endpoint mode (IPv4 or IPv6), from the environment or `mode`/`endpoint`
// profile values given by the caller.
std::string imds_endpoint(const std::optional<std::string>& configured,
                          const std::optional<std::string>& mode);

}  // namespace velmora::platform::aws
