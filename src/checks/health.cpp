#include "checks/health.hpp"

#include <exception>

#include "core/log.hpp"
#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"

namespace velmora {
namespace {

// A transport failure is an error like a body that cannot be judged.
HealthVerdict probe(const std::string& url) {
    try {
        const platform::HttpResponse response = platform::http_get(url);
        return classify_health_answer(response.status, response.body);
    } catch (const std::exception& e) {
        return {HealthAnswer::error, e.what()};
    }
}

bool has_endpoint(const std::optional<std::string>& health_url) {
    return health_url && !health_url->empty();
}

}  // namespace

// The body counts only when the status is not an error status.
HealthVerdict classify_health_answer(long status, const std::string& body) {
    if (status >= 400 && status <= 599) {
        return {HealthAnswer::not_ok, ""};
    }
    try {
        const auto member = platform::json_object_string_member(body, "status");
        return {member == "ok" ? HealthAnswer::healthy : HealthAnswer::not_ok, ""};
    } catch (const std::exception& e) {
        return {HealthAnswer::error, e.what()};
    }
}

bool is_velmora_running(const std::optional<std::string>& health_url) {
    if (!has_endpoint(health_url)) {
        return false;
    }
    const HealthVerdict result = probe(*health_url);
    if (result.answer == HealthAnswer::healthy) {
        log_info("[Health Check] Velmora is already running and healthy.");
        return true;
    }
    if (result.answer == HealthAnswer::error) {
        log_info("[Health Check] Velmora not running or health check failed: " + result.error);
    }
    return false;
}

bool check_health_with_backoff(const std::optional<std::string>& health_url, int max_retries,
                               int wait_sec) {
    return check_health_with_backoff_using(health_url, max_retries, wait_sec,
                                           &platform::pause_seconds);
}

bool check_health_with_backoff_using(const std::optional<std::string>& health_url, int max_retries,
                                     int wait_sec, const std::function<void(int)>& pause) {
    if (!has_endpoint(health_url)) {
        return true;
    }
    for (int attempt = 1; attempt <= max_retries; ++attempt) {
        const HealthVerdict result = probe(*health_url);
        if (result.answer == HealthAnswer::healthy) {
            log_info("[Health Check] Health check passed after restart.");
            return true;
        }
        if (result.answer == HealthAnswer::error) {
            log_warning("[Health Check] Attempt " + std::to_string(attempt) +
                        " failed: " + result.error);
        }
        // Every unsuccessful attempt is followed by its pause, the last one included.
        pause(wait_sec * attempt);
    }
    log_error("[Health Check] FAILED after retries.");
    return false;
}

}  // namespace velmora
