/*
 * Holds one function, which throws Failure ("S3") on each call.
 */
#include "platform/aws_config.hpp"

#include "platform/failure.hpp"

namespace velmora::platform {
S3Settings resolve_s3_settings() { throw Failure("S3", "not implemented"); }
}  // namespace velmora::platform
