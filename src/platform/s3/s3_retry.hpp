#pragma once

#include <curl/curl.h>

#include <string>

namespace velmora::platform::s3 {

// Code, message and region of an S3 XML error body; empty parts when absent.
struct S3ErrorBody {
    std::string code;
    std::string message;
    std::string region;
};
S3ErrorBody parse_s3_error(const std::string& xml);

// Whether a response with this status and error code is worth another attempt:
// 500/502/503/504 and the throttling and timeout codes.
[[nodiscard]] bool is_retryable_response(long status, const std::string& code);
// Whether a libcurl error is a broken or failed connection (worth another attempt).
[[nodiscard]] bool is_retryable_curl_error(CURLcode code);

// The pause before attempt `failed_attempt` + 1: random01 x min(2^(failed_attempt-1), 20) s.
double backoff_seconds(int failed_attempt, double random01);
// A uniformly random number in [0, 1).
double random_unit();

}  // namespace velmora::platform::s3
