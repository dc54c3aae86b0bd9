#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::platform {

// Longest excerpt of outside text (peer error messages, a helper's stderr, a
// redirect's region) that goes into a failure text.
constexpr std::size_t OUTSIDE_TEXT_LIMIT = 256;

// Makes text that came from outside this program safe to place inside a log
// line or failure text: control bytes (line breaks and terminal escapes included),
// DEL and bytes of invalid UTF-8 become \xNN escapes, a backslash becomes "\\",
// and the result is cut after `limit` source bytes with "..." appended.
std::string outside_text(std::string_view text, std::size_t limit = OUTSIDE_TEXT_LIMIT);

}  // namespace velmora::platform
