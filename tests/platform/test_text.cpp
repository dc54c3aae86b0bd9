/*
 * Runs a table of strings through trim and trim_end, each with its row's blank set, then checks
 * to_lower on mixed ASCII and UTF-8.
 */
#include "platform/text.hpp"

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

TEST(Text, TrimsTheGivenBlanksAndLowersAsciiOnly) {
    struct Case {
        std::string text;
        std::string_view blanks;
        std::string both;
        std::string end;
    };
    // The explicit length 4 keeps both NULs of the last row; neither counts as a blank, so the
    // inner space stays too.
    const std::vector<Case> cases = {
        {"", ASCII_SPACE, "", ""},
        {" \t\n\v\f\r", ASCII_SPACE, "", ""},
        {"x", ASCII_SPACE, "x", "x"},
        {"\v 1.2 \f", ASCII_SPACE, "1.2", "\v 1.2"},
        {"\v a b \r\n", LINE_BLANKS, "\v a b", "\v a b"},
        {std::string("\0 a\0", 4), LINE_BLANKS, std::string("\0 a\0", 4), std::string("\0 a\0", 4)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trim(c.text, c.blanks), c.both) << testing::PrintToString(c.text);
        EXPECT_EQ(trim_end(c.text, c.blanks), c.end) << testing::PrintToString(c.text);
    }
    // The last two bytes are UTF-8 "Ä"; lowering it would give \xC3\xA4.
    EXPECT_EQ(to_lower("X-Amz-Checksum-CRC32 \xC3\x84"), "x-amz-checksum-crc32 \xC3\x84");
}

}  // namespace
}  // namespace velmora::platform
