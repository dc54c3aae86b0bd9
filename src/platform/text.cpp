/*
 * Trims and lowercases text byte by byte, with no regard to the locale, and returns new strings.
 */
#include "platform/text.hpp"

namespace velmora::platform {

std::string trim(std::string_view text, std::string_view blanks) {
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return "";
    }
    // For "  ab " first is 2 and the last kept index is 3, so the length is 3 - 2 + 1 = 2.
    return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

std::string trim_end(std::string_view text, std::string_view blanks) {
    const size_t last = text.find_last_not_of(blanks);
    return last == std::string_view::npos ? "" : std::string(text.substr(0, last + 1));
}

std::string to_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

}  // namespace velmora::platform
