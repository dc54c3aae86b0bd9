/*
 * Zeroes secret strings over their whole capacity with OPENSSL_cleanse, a wipe that compilers do
 * not optimise away.
 */
#include "platform/aws/aws_credentials.hpp"

#include <openssl/crypto.h>

namespace velmora::platform::aws {

void wipe_secret(std::string& text) noexcept {
    OPENSSL_cleanse(text.data(), text.capacity());
    text.clear();
}

AwsCredentials::~AwsCredentials() {
    wipe_secret(secret_access_key);
    wipe_secret(session_token);
}

}  // namespace velmora::platform::aws
