#include "checks/health.hpp"

#include <exception>
#include <utility>

#include "core/log.hpp"
#include "core/targets.hpp"
#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/listeners.hpp"

namespace velmora {
namespace {

// The unit file of the target whose endpoint `url` is; "" for any other endpoint.
std::string unit_of_endpoint(const std::string& url) {
    for (const Target& target : TARGETS) {
        if (target.health_url == url) {
            return service_name(target) + ".service";
        }
    }
    return "";
}

// Any account may listen on a port above 1024: an answer counts only when every
// socket listening where it came from belongs to root, to the account the
// endpoint's unit runs as, or to a process of that unit. Root's sockets, the usual
// case, are told from the socket table alone; systemd and the processes are asked
// only about another account's. Why the answer does not count, or nullopt.
std::optional<std::string> untrusted_answer(const std::string& url,
                                            const platform::HttpResponse& response) {
    const std::string where = response.peer_address + ":" + std::to_string(response.peer_port);
    const std::string unit = unit_of_endpoint(url);
    try {
        const auto listeners =
            platform::listeners_for(response.peer_address, static_cast<int>(response.peer_port));
        if (listeners.empty()) {
            return "no listening socket found for " + where + ", which answered";
        }
        std::optional<platform::UnitIdentity> identity;  // asked once, when needed
        for (const platform::Listener& listener : listeners) {
            if (listener.uid == 0) {
                continue;
            }
            if (!identity) {
                identity = unit.empty() ? platform::UnitIdentity{} : platform::unit_identity(unit);
            }
            if (platform::account_uid(identity->user) == listener.uid ||
                platform::socket_held_in_cgroup(listener.inode, identity->control_group)) {
                continue;
            }
            return "the answer came from " + where +
                   ", whose listening socket belongs to account " +
                   platform::account_name(listener.uid) + " (uid " + std::to_string(listener.uid) +
                   "), not to root" + (unit.empty() ? std::string() : " or to " + unit);
        }
    } catch (const std::exception& e) {
        return std::string("cannot tell whose socket answered: ") + e.what();
    }
    return std::nullopt;
}

// A transport failure is an error like a body that cannot be judged, and so is a
// healthy answer from a socket that is not the service's.
HealthVerdict probe(const std::string& url) {
    try {
        const platform::HttpResponse response = platform::http_get(url);
        HealthVerdict verdict = classify_health_answer(response.status, response.body);
        if (verdict.answer == HealthAnswer::healthy) {
            if (auto why = untrusted_answer(url, response)) {
                verdict = {HealthAnswer::error, std::move(*why)};
            }
        }
        return verdict;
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
