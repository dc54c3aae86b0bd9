#pragma once

#include <string>

namespace velmora::platform {

// Local wall-clock time formatted with strftime(3) conversions.
std::string format_local_time(const char* strftime_format);
// Local wall-clock time as "YYYY-MM-DD HH:MM:SS,mmm".
std::string log_timestamp();
// Pauses the process for `seconds` whole seconds (nothing for 0 or less).
void pause_seconds(int seconds);

}  // namespace velmora::platform
