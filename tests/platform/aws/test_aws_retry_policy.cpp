// The retry modes: the standard mode's quota and the adaptive mode's rate limit.
#include <gtest/gtest.h>

#include "platform/aws/aws_retry_policy.hpp"

namespace velmora::platform::aws {
namespace {

TEST(RetryPolicy, ModesAndThrottlingAnswers) {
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

TEST(RetryPolicy, QuotaStopsRetriesOnceMostRequestsFailAndSuccessesRefillIt) {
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

TEST(RetryPolicy, AdaptiveRateFallsOnThrottlingAndClimbsBackOnSuccess) {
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

TEST(RetryPolicy, AFirstThrottleOfAShortLivedClientSpacesItsNextRequest) {
    RetryPolicy policy(RetryMode::Adaptive, [] { return 5.0; });
    EXPECT_EQ(policy.before_request(), 0.0);
    policy.after_response(true);
    // Nothing measured yet: the slowest rate, one request every two seconds.
    EXPECT_DOUBLE_EQ(policy.send_rate(), 0.5);
    EXPECT_DOUBLE_EQ(policy.before_request(), 2.0);
}

}  // namespace
}  // namespace velmora::platform::aws
