/*
 * Turns arbitrary bytes into text that cannot break a line or drive a terminal. Both public
 * functions hand their input to append_safe, which walks it once, copies printable ASCII and valid
 * UTF-8 and writes other bytes as \xNN. They differ in that outside_text limits the length and
 * doubles backslashes, while one_line does neither, so it can run over text already escaped.
 */
#include "platform/outside_text.hpp"

#include <cstdio>

namespace velmora::platform {

namespace {

// Length of the valid UTF-8 sequence that starts at text[at], or 0 if none does.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    unsigned min_value = 0;
    unsigned value = 0;
    // C0 and C1 could only start overlong forms, and F5 upwards would exceed U+10FFFF, so neither
    // range is a lead byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, min_value = 0x80, value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, min_value = 0x800, value = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, min_value = 0x10000, value = lead & 0x07u;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0u) != 0x80u)
            return 0;
        value = (value << 6) | (next & 0x3Fu);
    }
    // Refuses overlong forms, such as E0 80 80 with value 0 below 0x800, and UTF-16 surrogates.
    if (value < min_value || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    // C1 control characters (U+0080..U+009F) act as terminal controls too.
    if (value >= 0x80 && value <= 0x9F)
        return 0;
    return length;
}

// Five bytes hold the backslash, the x, two digits and the NUL.
void append_escaped(std::string& out, unsigned char byte) {
    char buffer[5];
    std::snprintf(buffer, sizeof buffer, "\\x%02X", byte);
    out += buffer;
}

// Escapes what `text` holds but plain printable characters and valid UTF-8; a
// backslash is doubled only when `double_backslash`.
void append_safe(std::string& out, std::string_view text, bool double_backslash) {
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte == '\\' && double_backslash) {
            out += "\\\\";
            ++at;
        } else if (byte >= 0x20 && byte < 0x7F) {
            out += static_cast<char>(byte);
            ++at;
        } else if (byte < 0x80) {
            append_escaped(out, byte);
            ++at;
        } else if (const std::size_t length = utf8_sequence_length(text, at); length != 0) {
            out.append(text.substr(at, length));
            at += length;
        } else {
            // Only one byte is consumed, so decoding resumes at the next: C2 9B, which is U+009B,
            // comes out as \xC2\x9B.
            append_escaped(out, byte);
            ++at;
        }
    }
}

}  // namespace

std::string outside_text(std::string_view text, std::size_t limit) {
    // The cut counts source bytes and may split a character; its leftover bytes are then escaped
    // as invalid UTF-8.
    const bool cut = text.size() > limit;
    if (cut)
        text = text.substr(0, limit);
    std::string out;
    out.reserve(text.size() + 8);
    append_safe(out, text, true);
    if (cut)
        out += "...";
    return out;
}

std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_safe(out, text, false);
    return out;
}

}  // namespace velmora::platform
