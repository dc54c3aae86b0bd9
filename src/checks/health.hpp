#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/clock.hpp"

namespace velmora {

enum class HealthAnswer { healthy, not_ok, error };

struct HealthVerdict {
    HealthAnswer answer;
    std::string error;  // why the body could not be judged, for HealthAnswer::error
};

// Judges one final HTTP answer of the health endpoint: an error status (400-599) is
// not_ok; otherwise the body must be a JSON object, healthy only when its "status"
// member is exactly "ok". A body that is no JSON object is an error. Never fails.
HealthVerdict classify_health_answer(long status, const std::string& body);

// A healthy answer counts only when the socket listening where it came from belongs
// to root, to the account the endpoint's unit runs as, or to a process of that unit;
// any other is an error naming the account. Redirects stay on the endpoint's own
// address and port.

// One probe, no retry. False for an absent endpoint. Never fails.
[[nodiscard]] bool is_velmora_running(const std::optional<std::string>& health_url);

// Up to `max_retries` probes with pauses of wait_sec x n seconds after attempt n,
// made by `pause` (seconds; the clock's by default). True at once for an absent
// endpoint. Never fails.
[[nodiscard]] bool check_health_with_backoff(
    const std::optional<std::string>& health_url, int max_retries = 5, int wait_sec = 3,
    const std::function<void(int)>& pause = &platform::pause_seconds);

}  // namespace velmora
