#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace velmora::platform::aws {

// How failed requests are retried (AWS_RETRY_MODE / retry_mode).
//   legacy:   exponential back-off with full jitter, nothing more
//   standard: the same back-off, and a retry quota that stops retries once most
//             recent requests failed
//   adaptive: standard, and a client-side rate limit that throttling answers
//             lower and successes raise again
enum class RetryMode { Legacy, Standard, Adaptive };

// "legacy", "standard" or "adaptive", any case; nullopt for anything else.
std::optional<RetryMode> parse_retry_mode(const std::string& text);

// Whether an answer says the client sends too fast: 429, or a throttling code
// such as SlowDown.
[[nodiscard]] bool is_throttling_response(long status, const std::string& code);

// The retry state shared by all requests of one client. Thread-safe.
class RetryPolicy {
  public:
    // `now` gives monotonic seconds; empty: the steady clock.
    explicit RetryPolicy(RetryMode mode, std::function<double()> now = {});

    RetryMode mode() const { return mode_; }
    // Seconds to wait before the next request may be sent (adaptive: the client's
    // rate limit, whose token the call takes); 0 in the other modes.
    double before_request();
    // Every answer received (or transfer failed): whether it was a throttling answer.
    void after_response(bool throttled);
    // Whether the quota allows another attempt after a failure (a timeout or a
    // broken transfer costs more). Always true in legacy mode.
    [[nodiscard]] bool take_retry(bool timeout);
    // A request succeeded; `retried`: on a later attempt, whose cost is returned.
    void after_success(bool retried);

    // The adaptive rate limit in requests per second; 0 while not limiting.
    double send_rate() const;

  private:
    double now() const;
    void refill(double at);
    void update_measured_rate(double at);
    void set_rate(double rate, double at);

    RetryMode mode_;
    std::function<double()> now_;
    mutable std::mutex guard_;
    // Standard: the retry quota.
    int quota_ = 500;
    int last_retry_cost_ = 0;
    // Adaptive: a token bucket whose rate follows a cubic curve.
    bool limiting_ = false;
    double fill_rate_ = 0;
    double capacity_ = 0;
    double max_capacity_ = 0;
    std::optional<double> last_refill_;
    double measured_rate_ = 0;
    double rate_bucket_ = 0;
    int requests_in_bucket_ = 0;
    double last_max_rate_ = 0;
    double last_throttle_ = 0;
    double time_window_ = 0;
};

}  // namespace velmora::platform::aws
