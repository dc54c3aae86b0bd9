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

// One line of text, whatever values were placed in it: control bytes, DEL and bytes
// of invalid UTF-8 become \xNN escapes, as above; nothing else changes (a backslash
// stays as it is, so text that outside_text already made safe is kept unchanged).
// The install log and the failure report pass every message through it.
std::string one_line(std::string_view text);

}  // namespace velmora::platform
