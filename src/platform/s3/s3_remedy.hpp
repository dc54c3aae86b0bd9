#pragma once

#include <string>

#include "platform/aws/aws_config.hpp"
#include "platform/s3/s3_transfer.hpp"

namespace velmora::platform::s3 {

// The cause and the remedy of a failed S3 request, quoting the values, for the
// cases an operator meets while setting a device up: a clock S3 refuses, TLS
// spoken to a plain-HTTP endpoint, a proxy that wants credentials or refuses,
// an endpoint that never answers, a region that is no host name. Starts with
// " (" and ends with ")" so that it follows the failure's own text; empty when
// there is nothing to add.
std::string s3_failure_remedy(const aws::S3Settings& settings, const std::string& url,
                              const GetResponse& response, const TransferLimits& limits);

}  // namespace velmora::platform::s3
