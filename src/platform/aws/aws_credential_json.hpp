#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "platform/aws/aws_credentials.hpp"

namespace velmora::platform::aws {

// Reads AccessKeyId, SecretAccessKey, the session token member `token_member`
// ("SessionToken" or "Token") and Expiration from a JSON answer of `source`.
// Throws Failure ("S3") naming `source` for text that is not such an object, a
// missing key, or credentials already expired; the text itself is never quoted.
AwsCredentials credentials_from_json(const std::string& text, const std::string& token_member,
                                     const std::string& source);

// Seconds since the epoch of an ISO 8601 UTC time ("2026-12-15T09:30:00Z",
// fractions and "+hh:mm" offsets allowed); nullopt when it is not one.
std::optional<std::time_t> parse_aws_time(const std::string& text);

// The names a source gives the access key id, the secret and the session token.
struct CredentialNames {
    const char* access_key_id = "AccessKeyId";
    const char* secret_access_key = "SecretAccessKey";
    const char* session_token = "SessionToken";
};

// Fails ("S3") naming `source` and the value's name, never the value, when the
// access key id, the secret or the session token holds anything but visible
// ASCII (0x21..0x7E): they go into request headers.
void check_credential_text(const AwsCredentials& credentials, const std::string& source,
                           const CredentialNames& names = {});

// Fails ("S3") when `credentials` carry an expiration that lies in the past or
// is no time at all; the source's text is never quoted.
void check_not_expired(const AwsCredentials& credentials, const std::string& source);

}  // namespace velmora::platform::aws
