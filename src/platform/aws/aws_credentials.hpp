#pragma once

#include <string>

namespace velmora::platform::aws {

struct AwsCredentials {
    std::string access_key_id;
    std::string secret_access_key;
    std::string session_token = {};  // empty when none
    std::string expiration = {};     // ISO 8601 as the source gave it; empty when none
    // Overwrites the secret and the token before their memory is given back.
    ~AwsCredentials();
};

// Overwrites the bytes `text` holds (all its capacity) with zeros; for secrets
// about to be dropped.
void wipe_secret(std::string& text) noexcept;

}  // namespace velmora::platform::aws
