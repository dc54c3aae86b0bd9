// S3 error bodies, which answers and transfer errors are retried, and the backoff.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "platform/s3/s3_retry.hpp"

namespace velmora::platform::s3 {
namespace {

TEST(S3Retry, ErrorBodiesAndWhatIsRetried) {
    const S3ErrorBody error = parse_s3_error(
        "<?xml version=\"1.0\"?><Error><Code>AuthorizationHeaderMalformed</Code>"
        "<Message>wrong region</Message><Region>eu-west-2</Region></Error>");
    EXPECT_EQ(error.code, "AuthorizationHeaderMalformed");
    EXPECT_EQ(error.message, "wrong region");
    EXPECT_EQ(error.region, "eu-west-2");
    // A body without an S3 Error element, whether HTML or no markup at all, gives an empty code
    // and no failure, which leaves the HTTP status to decide on a retry.
    EXPECT_EQ(parse_s3_error("<html>bad gateway</html>").code, "");
    EXPECT_EQ(parse_s3_error("not xml").code, "");

    // Status and code are judged together: 503 is retried with no code at all, 400 is retried for
    // RequestTimeout, and 501 shows that a 5xx status alone is not enough.
    EXPECT_TRUE(is_retryable_response(503, ""));
    EXPECT_TRUE(is_retryable_response(500, "InternalError"));
    EXPECT_TRUE(is_retryable_response(400, "RequestTimeout"));
    EXPECT_TRUE(is_retryable_response(429, "TooManyRequestsException"));
    EXPECT_FALSE(is_retryable_response(404, "NoSuchKey"));
    EXPECT_FALSE(is_retryable_response(403, "AccessDenied"));
    EXPECT_FALSE(is_retryable_response(501, "NotImplemented"));
    EXPECT_TRUE(is_retryable_curl_error(CURLE_PARTIAL_FILE));
    EXPECT_TRUE(is_retryable_curl_error(CURLE_OPERATION_TIMEDOUT));
    EXPECT_FALSE(is_retryable_curl_error(CURLE_PEER_FAILED_VERIFICATION));
    EXPECT_FALSE(is_retryable_curl_error(CURLE_WRITE_ERROR));

    // The wait is the second argument times 2^(attempt-1), and the power is capped at 20 before
    // the multiplication: attempt 6 gives 32, cut to 20, and attempt 40 with 0.25 gives 0.25 * 20
    // = 5.
    EXPECT_DOUBLE_EQ(backoff_seconds(1, 0.5), 0.5);
    EXPECT_DOUBLE_EQ(backoff_seconds(3, 1.0), 4.0);
    EXPECT_DOUBLE_EQ(backoff_seconds(6, 1.0), 20.0);
    EXPECT_DOUBLE_EQ(backoff_seconds(40, 0.25), 5.0);
}

}  // namespace
}  // namespace velmora::platform::s3
