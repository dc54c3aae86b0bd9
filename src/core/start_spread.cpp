/*
 * Delays a run by a random share of the seconds named in the environment. wait_start_spread reads
 * the variable, lets parse_start_spread judge it and logs the wait before sleeping. A missing or
 * malformed value only skips the wait.
 */
#include "core/start_spread.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/log.hpp"
#include "platform/outside_text.hpp"
#include "platform/s3/s3_retry.hpp"

namespace velmora {

std::optional<int> parse_start_spread(const std::string& text) {
    // Four digits at most, so stoi cannot overflow; signs, blanks and fractions are refused.
    // "0900" gives 900, while "3601" passes here and fails the limit below.
    if (text.empty() || text.size() > 4 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const int seconds = std::stoi(text);
    if (seconds > MAX_START_SPREAD_SECONDS) {
        return std::nullopt;
    }
    return seconds;
}

void wait_start_spread(const std::function<void(double seconds)>& sleep) {
    const char* value = std::getenv("VELMORA_START_SPREAD");
    if (value == nullptr || *value == '\0') {
        return;
    }
    const auto spread = parse_start_spread(value);
    if (!spread) {
        log_warning("[Start] VELMORA_START_SPREAD \"" + platform::outside_text(value, 64) +
                    "\" is not a whole number of seconds from 0 to " +
                    std::to_string(MAX_START_SPREAD_SECONDS) + "; starting at once.");
        return;
    }
    if (*spread == 0) {
        return;
    }
    // With a spread of 600, a draw of 0.25 waits 150.0 s.
    const double wait = platform::s3::random_unit() * *spread;
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", wait);
    log_info(std::string("[Start] Waiting ") + text + " s of the start spread of " +
             std::to_string(*spread) + " s before the first request.");
    if (sleep) {
        sleep(wait);
    } else {
        std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    }
}

}  // namespace velmora
