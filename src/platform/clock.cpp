/*
 * Reads the clock, formats times as text and parses HTTP dates. The local-time functions share
 * format_time, while the UTC ones use gmtime_r and timegm and so do not depend on the machine's
 * time zone.
 */
#include "platform/clock.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

namespace velmora::platform {
namespace {

std::string format_time(std::time_t seconds, const char* strftime_format) {
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char buffer[128];
    // strftime returns 0 when the text does not fit the buffer, which gives an empty string.
    const size_t n = std::strftime(buffer, sizeof buffer, strftime_format, &local);
    return std::string(buffer, n);
}

}  // namespace

std::string format_local_time(const char* strftime_format) {
    return format_time(std::time(nullptr), strftime_format);
}

std::string log_timestamp() {
    // One reading supplies both parts, so they cannot disagree: 12.045 s after the epoch splits
    // into 12 and 45, printed as ",045".
    const auto now = std::chrono::system_clock::now();
    const auto since_epoch = now.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
    char ms[8];
    std::snprintf(ms, sizeof ms, ",%03d", static_cast<int>(millis));
    return format_time(static_cast<std::time_t>(seconds.count()), "%Y-%m-%d %H:%M:%S") + ms;
}

std::optional<std::time_t> parse_http_date(const std::string& text) {
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char weekday[4] = {}, month[4] = {}, zone[4] = {};
    std::tm when{};
    int consumed = 0;
    // %n is not counted among the eight fields; it sets `consumed`, whose comparison with the size
    // rejects trailing text. The weekday is read but not compared with the date.
    if (std::sscanf(text.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d %3[A-Z]%n", weekday,
                    &when.tm_mday, month, &when.tm_year, &when.tm_hour, &when.tm_min, &when.tm_sec,
                    zone, &consumed) != 8 ||
        static_cast<size_t>(consumed) != text.size() || std::strcmp(zone, "GMT") != 0) {
        return std::nullopt;
    }
    // -1 stands for a month name that is not in the table; the comparison is case-sensitive.
    when.tm_mon = -1;
    for (int m = 0; m < 12; ++m) {
        if (std::strcmp(month, MONTHS[m]) == 0) {
            when.tm_mon = m;
        }
    }
    if (when.tm_mon < 0) {
        return std::nullopt;
    }
    // tm_year counts from 1900, so 2026 becomes 126. timegm takes the fields as UTC, where mktime
    // would take them as local time.
    when.tm_year -= 1900;
    return ::timegm(&when);
}

std::time_t now_seconds() {
    return std::time(nullptr);
}

std::string format_utc(std::time_t when) {
    std::tm utc{};
    ::gmtime_r(&when, &utc);
    char buffer[32];
    const size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S UTC", &utc);
    return std::string(buffer, n);
}

void pause_seconds(int seconds) {
    if (seconds > 0) {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
    }
}

}  // namespace velmora::platform
