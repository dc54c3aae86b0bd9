#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "platform/aws_config.hpp"

namespace velmora::platform {

// Reads AccessKeyId, SecretAccessKey, the session token member `token_member`
// ("SessionToken" or "Token") and Expiration from a JSON answer of `source`.
// Throws Failure ("S3") naming `source` for text that is not such an object, a
// missing key, or credentials already expired; the text itself is never quoted.
AwsCredentials credentials_from_json(const std::string& text, const std::string& token_member,
                                     const std::string& source);

// Seconds since the epoch of an ISO 8601 UTC time ("2026-12-15T09:30:00Z",
// fractions and "+hh:mm" offsets allowed); nullopt when it is not one.
std::optional<std::time_t> parse_aws_time(const std::string& text);

// Fails ("S3") when `credentials` carry an expiration that lies in the past.
void check_not_expired(const AwsCredentials& credentials, const std::string& source);

}  // namespace velmora::platform
