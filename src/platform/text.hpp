#pragma once

#include <string>
#include <string_view>

namespace velmora::platform {

// The white space of the C locale's isspace.
inline constexpr std::string_view ASCII_SPACE = " \t\n\v\f\r";
// Blanks around a line of protocol text or a token read from a file.
inline constexpr std::string_view LINE_BLANKS = " \t\r\n";

// `text` without the characters of `blanks` at either end.
std::string trim(std::string_view text, std::string_view blanks = ASCII_SPACE);
// `text` without the characters of `blanks` at its end.
std::string trim_end(std::string_view text, std::string_view blanks = ASCII_SPACE);

// `text` with the ASCII capitals made small; every other byte stays.
std::string to_lower(std::string text);

}  // namespace velmora::platform
