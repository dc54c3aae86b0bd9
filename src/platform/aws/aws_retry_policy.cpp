/*
 * Decides how long a request must wait before it is sent and whether a failed one may be tried
 * again, from state shared by a client's requests. before_request gives the delay, after_response
 * feeds the outcome into the rate limit, and take_retry and after_success draw on and refill the
 * retry quota. The quota and the token bucket are independent, but guard_ protects both. refill,
 * set_rate and update_measured_rate take no lock themselves, so their callers must hold it.
 */
#include "platform/aws/aws_retry_policy.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "platform/text.hpp"

namespace velmora::platform::aws {
namespace {

// The retry quota's costs, and the adaptive rate limit's curve.
constexpr int retry_cost = 5;
constexpr int timeout_retry_cost = 10;
constexpr int success_refill = 1;
constexpr int quota_capacity = 500;
constexpr double smooth = 0.8;
constexpr double beta = 0.7;
constexpr double scale_constant = 0.4;
// Also keeps the division in before_request away from zero once limiting has begun.
constexpr double min_fill_rate = 0.5;
// The bucket must be able to hold one whole token, or even an idle client would have to wait
// before each request.
constexpr double min_capacity = 1.0;

}  // namespace

std::optional<RetryMode> parse_retry_mode(const std::string& text) {
    const std::string mode = to_lower(text);
    if (mode == "legacy") {
        return RetryMode::Legacy;
    }
    if (mode == "standard") {
        return RetryMode::Standard;
    }
    if (mode == "adaptive") {
        return RetryMode::Adaptive;
    }
    return std::nullopt;
}

bool is_throttling_response(long status, const std::string& code) {
    static const std::set<std::string> codes = {"SlowDown",
                                                "Throttling",
                                                "ThrottlingException",
                                                "ThrottledException",
                                                "RequestThrottledException",
                                                "RequestThrottled",
                                                "TooManyRequestsException",
                                                "RequestLimitExceeded",
                                                "BandwidthLimitExceeded",
                                                "LimitExceededException",
                                                "PriorRequestNotComplete",
                                                "ProvisionedThroughputExceededException"};
    // Codes match by exact case. A 503 counts only through its code, such as SlowDown.
    return status == 429 || codes.count(code) > 0;
}

RetryPolicy::RetryPolicy(RetryMode mode, std::function<double()> now)
    : mode_(mode), now_(std::move(now)) {
    // The parameter hides the method of the same name and has been moved from, so the clock is
    // read through this.
    const double start = this->now();
    rate_bucket_ = std::floor(start);
    last_throttle_ = start;
}

double RetryPolicy::now() const {
    if (now_) {
        return now_();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double RetryPolicy::before_request() {
    if (mode_ != RetryMode::Adaptive) {
        return 0;
    }
    const std::lock_guard<std::mutex> lock(guard_);
    if (!limiting_) {
        return 0;
    }
    refill(now());
    // The token is taken now; the caller waits for the rate to have paid for it.
    capacity_ -= 1;
    // A negative balance is a debt that queues callers: from 0 tokens at 2 per second, three calls
    // at the same moment wait 0.5, 1 and 1.5 seconds.
    return capacity_ >= 0 ? 0 : -capacity_ / fill_rate_;
}

void RetryPolicy::after_response(bool throttled) {
    if (mode_ != RetryMode::Adaptive) {
        return;
    }
    const std::lock_guard<std::mutex> lock(guard_);
    // The clock runs under the lock, so an injected one must not call back into this policy.
    const double at = now();
    update_measured_rate(at);
    double rate = 0;
    if (throttled) {
        last_max_rate_ = limiting_ ? std::min(measured_rate_, fill_rate_) : measured_rate_;
        last_throttle_ = at;
        rate = last_max_rate_ * beta;
        limiting_ = true;
    } else {
        // With a last maximum of 10 the window is cbrt(7.5), about 1.96 s: the rate starts at 7
        // right after the throttle, is back at 10 when the window ends, and climbs faster after
        // that.
        rate = scale_constant * std::pow(at - last_throttle_ - time_window_, 3) + last_max_rate_;
    }
    time_window_ = std::cbrt(last_max_rate_ * (1 - beta) / scale_constant);
    if (limiting_) {
        // Twice the measured rate is the ceiling, so a client that sends little cannot build up a
        // large allowance.
        set_rate(std::min(rate, 2 * measured_rate_), at);
    }
}

bool RetryPolicy::take_retry(bool timeout) {
    if (mode_ == RetryMode::Legacy) {
        return true;
    }
    const std::lock_guard<std::mutex> lock(guard_);
    const int cost = timeout ? timeout_retry_cost : retry_cost;
    if (quota_ < cost) {
        return false;
    }
    quota_ -= cost;
    last_retry_cost_ = cost;
    return true;
}

void RetryPolicy::after_success(bool retried) {
    if (mode_ == RetryMode::Legacy) {
        return;
    }
    const std::lock_guard<std::mutex> lock(guard_);
    // Capped so that a long run of successes cannot save up more than 500, enough for 100 ordinary
    // retries in a row.
    quota_ = std::min(quota_capacity, quota_ + (retried ? last_retry_cost_ : success_refill));
}

double RetryPolicy::send_rate() const {
    const std::lock_guard<std::mutex> lock(guard_);
    return limiting_ ? fill_rate_ : 0;
}

void RetryPolicy::refill(double at) {
    if (last_refill_) {
        capacity_ = std::min(max_capacity_, capacity_ + (at - *last_refill_) * fill_rate_);
    }
    last_refill_ = at;
}

void RetryPolicy::update_measured_rate(double at) {
    const double bucket = std::floor(at * 2) / 2;
    ++requests_in_bucket_;
    if (bucket > rate_bucket_) {
        // Six answers over half a second give 12 per second; with an earlier average of 5 the new
        // one is 12 * 0.8 + 5 * 0.2 = 10.6.
        const double current = requests_in_bucket_ / (bucket - rate_bucket_);
        measured_rate_ = current * smooth + measured_rate_ * (1 - smooth);
        requests_in_bucket_ = 0;
        rate_bucket_ = bucket;
    }
}

void RetryPolicy::set_rate(double rate, double at) {
    // The time already passed is credited at the old rate, so this must come before fill_rate_
    // changes.
    refill(at);
    fill_rate_ = std::max(rate, min_fill_rate);
    max_capacity_ = std::max(rate, min_capacity);
    capacity_ = std::min(capacity_, max_capacity_);
}

}  // namespace velmora::platform::aws
