/*
 * Builds an S3Client from what resolve_s3_settings returns at each call, and keeps nothing between
 * calls.
 */
#include "platform/s3.hpp"

#include "platform/failure.hpp"

namespace velmora::platform {
S3Client create_s3_client() { return S3Client{resolve_s3_settings()}; }
void s3_download_object(const S3Client&, const std::string&, const std::string&, const std::string&) {
    throw Failure("S3", "not implemented");
}
}  // namespace velmora::platform
