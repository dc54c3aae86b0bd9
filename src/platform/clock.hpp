#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace velmora::platform {

// Local wall-clock time formatted with strftime(3) conversions.
std::string format_local_time(const char* strftime_format);
// Local wall-clock time as "YYYY-MM-DD HH:MM:SS,mmm".
std::string log_timestamp();
// Seconds since the epoch of an HTTP date ("Tue, 15 Dec 2026 08:00:01 GMT");
// nullopt for any other form.
std::optional<std::time_t> parse_http_date(const std::string& text);
// The current time as seconds since the epoch.
std::time_t now_seconds();
// `when` as "YYYY-MM-DD HH:MM:SS UTC".
std::string format_utc(std::time_t when);
// Pauses the process for `seconds` whole seconds (nothing for 0 or less).
void pause_seconds(int seconds);

}  // namespace velmora::platform
