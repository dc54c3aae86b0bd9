#include "platform/clock.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

namespace velmora::platform {
namespace {

std::string format_time(std::time_t seconds, const char* strftime_format) {
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char buffer[128];
    const size_t n = std::strftime(buffer, sizeof buffer, strftime_format, &local);
    return std::string(buffer, n);
}

}  // namespace

std::string format_local_time(const char* strftime_format) {
    return format_time(std::time(nullptr), strftime_format);
}

std::string log_timestamp() {
    const auto now = std::chrono::system_clock::now();
    const auto since_epoch = now.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
    char ms[8];
    std::snprintf(ms, sizeof ms, ",%03d", static_cast<int>(millis));
    return format_time(static_cast<std::time_t>(seconds.count()), "%Y-%m-%d %H:%M:%S") + ms;
}

void pause_seconds(int seconds) {
    if (seconds > 0) {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
    }
}

}  // namespace velmora::platform
