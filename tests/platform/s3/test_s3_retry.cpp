// S3 error bodies, which answers and transfer errors are retried, and the backoff.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "platform/s3/s3_retry.hpp"
#include "platform/s3/s3_retry_policy.hpp"

namespace velmora::platform {
namespace {

TEST(S3Retry, ErrorBodiesAndWhatIsRetried) {
    const S3ErrorBody error = parse_s3_error(
        "<?xml version=\"1.0\"?><Error><Code>AuthorizationHeaderMalformed</Code>"
        "<Message>wrong region</Message><Region>eu-west-2</Region></Error>");
    EXPECT_EQ(error.code, "AuthorizationHeaderMalformed");
    EXPECT_EQ(error.message, "wrong region");
    EXPECT_EQ(error.region, "eu-west-2");
    EXPECT_EQ(parse_s3_error("<html>bad gateway</html>").code, "");
    EXPECT_EQ(parse_s3_error("not xml").code, "");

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

    EXPECT_DOUBLE_EQ(backoff_seconds(1, 0.5), 0.5);
    EXPECT_DOUBLE_EQ(backoff_seconds(3, 1.0), 4.0);
    EXPECT_DOUBLE_EQ(backoff_seconds(6, 1.0), 20.0);
    EXPECT_DOUBLE_EQ(backoff_seconds(40, 0.25), 5.0);
}

TEST(S3RetryPolicy, ModesAndThrottlingAnswers) {
    EXPECT_EQ(parse_retry_mode("legacy"), RetryMode::Legacy);
    EXPECT_EQ(parse_retry_mode("STANDARD"), RetryMode::Standard);
    EXPECT_EQ(parse_retry_mode("adaptive"), RetryMode::Adaptive);
    EXPECT_EQ(parse_retry_mode(""), std::nullopt);
    EXPECT_EQ(parse_retry_mode("standard "), std::nullopt);

    EXPECT_TRUE(is_throttling_response(503, "SlowDown"));
    EXPECT_TRUE(is_throttling_response(429, ""));
    EXPECT_TRUE(is_throttling_response(400, "ThrottlingException"));
    EXPECT_FALSE(is_throttling_response(503, ""));
    EXPECT_FALSE(is_throttling_response(500, "InternalError"));
    EXPECT_FALSE(is_throttling_response(400, "RequestTimeout"));
}

TEST(S3RetryPolicy, QuotaStopsRetriesOnceMostRequestsFailAndSuccessesRefillIt) {
    RetryPolicy legacy(RetryMode::Legacy);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(legacy.take_retry(true));
    }
    for (const RetryMode mode : {RetryMode::Standard, RetryMode::Adaptive}) {
        RetryPolicy policy(mode, [] { return 0.0; });
        // 500 tokens: 100 retries at 5, or 50 after timeouts at 10.
        for (int i = 0; i < 48; ++i) {
            ASSERT_TRUE(policy.take_retry(true)) << i;
        }
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(policy.take_retry(false)) << i;
        }
        EXPECT_FALSE(policy.take_retry(false));
        // A retry that succeeds returns its cost; a first-attempt success adds one.
        policy.after_success(true);
        EXPECT_TRUE(policy.take_retry(false));
        EXPECT_FALSE(policy.take_retry(false));
        for (int i = 0; i < 4; ++i) {
            policy.after_success(false);
        }
        EXPECT_FALSE(policy.take_retry(false));
        policy.after_success(false);
        EXPECT_TRUE(policy.take_retry(false));
    }
}

TEST(S3RetryPolicy, AdaptiveRateFallsOnThrottlingAndClimbsBackOnSuccess) {
    double clock = 100.0;
    RetryPolicy policy(RetryMode::Adaptive, [&] { return clock; });
    RetryPolicy standard(RetryMode::Standard, [&] { return clock; });
    // Nothing is limited before the first throttling answer; 10 requests a second.
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(policy.before_request(), 0.0);
        policy.after_response(false);
        standard.after_response(true);
        clock += 0.1;
    }
    EXPECT_EQ(policy.send_rate(), 0.0);
    EXPECT_EQ(standard.before_request(), 0.0);
    EXPECT_EQ(standard.send_rate(), 0.0);

    policy.after_response(true);
    const double throttled = policy.send_rate();
    EXPECT_NEAR(throttled, 7.0, 0.5);  // 0.7 x the measured rate
    // The bucket starts empty: requests wait for it, one token each.
    EXPECT_NEAR(policy.before_request(), 1 / throttled, 1e-9);
    EXPECT_NEAR(policy.before_request(), 2 / throttled, 1e-9);

    // Repeated throttling keeps lowering the rate, to no less than 0.5 a second.
    for (int i = 0; i < 40; ++i) {
        clock += 1.0;
        policy.after_response(true);
    }
    EXPECT_DOUBLE_EQ(policy.send_rate(), 0.5);

    // Successes raise it again along the cubic curve.
    double before = policy.send_rate();
    for (int i = 0; i < 20; ++i) {
        clock += 0.5;
        policy.after_response(false);
        EXPECT_GE(policy.send_rate(), before);
        before = policy.send_rate();
    }
    EXPECT_GT(policy.send_rate(), 0.5);
}

TEST(S3RetryPolicy, AFirstThrottleOfAShortLivedClientSpacesItsNextRequest) {
    RetryPolicy policy(RetryMode::Adaptive, [] { return 5.0; });
    EXPECT_EQ(policy.before_request(), 0.0);
    policy.after_response(true);
    // Nothing measured yet: the slowest rate, one request every two seconds.
    EXPECT_DOUBLE_EQ(policy.send_rate(), 0.5);
    EXPECT_DOUBLE_EQ(policy.before_request(), 2.0);
}

}  // namespace
}  // namespace velmora::platform
