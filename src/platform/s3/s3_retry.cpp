/*
 * Judges whether a failed S3 request deserves another attempt, and how long to wait before it.
 * parse_s3_error takes the code out of the error body, is_retryable_response weighs it together
 * with the HTTP status, and is_retryable_curl_error covers failures below HTTP. backoff_seconds
 * scales a random fraction, such as random_unit gives, by a growing cap.
 */
#include "platform/s3/s3_retry.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

namespace velmora::platform::s3 {

S3ErrorBody parse_s3_error(const std::string& xml) {
    pugi::xml_document doc;
    if (!doc.load_buffer(xml.data(), xml.size())) {
        return {};
    }
    // A missing Error element gives pugixml's null node, whose child_value is "", so absent parts
    // need no check.
    const pugi::xml_node error = doc.child("Error");
    return {error.child_value("Code"), error.child_value("Message"), error.child_value("Region")};
}

bool is_retryable_response(long status, const std::string& code) {
    static const std::set<std::string> codes = {"SlowDown",
                                                "Throttling",
                                                "ThrottlingException",
                                                "RequestLimitExceeded",
                                                "TooManyRequestsException",
                                                "RequestTimeout",
                                                "RequestTimeoutException",
                                                "PriorRequestNotComplete",
                                                "BandwidthLimitExceeded"};
    // Status or code is enough: a 400 with RequestTimeout is retried, a 403 with AccessDenied is
    // not.
    return status == 500 || status == 502 || status == 503 || status == 504 ||
           codes.count(code) > 0;
}

bool is_retryable_curl_error(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_SSL_CONNECT_ERROR:
            return true;
        default:
            return false;
    }
}

double backoff_seconds(int failed_attempt, double random01) {
    // Attempts 1, 3 and 5 give caps of 1, 4 and 16 s; attempt 6 is cut from 32 to 20 s. Attempts
    // below 1 count as the first.
    const double cap = std::min(std::pow(2.0, std::max(0, failed_attempt - 1)), 20.0);
    return random01 * cap;
}

double random_unit() {
    static std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace velmora::platform::s3
