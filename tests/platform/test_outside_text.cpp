#include "platform/outside_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using velmora::platform::outside_text;

TEST(OutsideText, EscapesWhatCouldForgeOrCorruptALogLine) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"AccessDenied: no", "AccessDenied: no"},
        {"a\r\n2026-01-01 [ERROR] forged", "a\\x0D\\x0A2026-01-01 [ERROR] forged"},
        {"\x1b[2Jclear", "\\x1B[2Jclear"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"back\\slash", "back\\\\slash"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},  // valid UTF-8 stays
        {"bad\xc3", "bad\\xC3"},         // cut sequence
        {"\xc0\xaf", "\\xC0\\xAF"},      // overlong form
        {"c1\xc2\x9b", "c1\\xC2\\x9B"},  // C1 control (CSI)
        {"del\x7f", "del\\x7F"},
    };
    for (const auto& c : cases) EXPECT_EQ(outside_text(c.in), c.out) << c.in;
}

// The log's and the report's pass: the same escapes, but a backslash stays as it is
// (text outside_text already made safe is not escaped twice) and nothing is cut.
TEST(OutsideText, OneLineEscapesControlBytesOnly) {
    using velmora::platform::one_line;
    EXPECT_EQ(one_line("a\r\n[SUCCESS]\x1b[2J\x7f\xc2\x9b\xff caf\xc3\xa9"),
              "a\\x0D\\x0A[SUCCESS]\\x1B[2J\\x7F\\xC2\\x9B\\xFF caf\xc3\xa9");
    EXPECT_EQ(one_line(outside_text("x\ny\\z")), outside_text("x\ny\\z"));
    EXPECT_EQ(one_line(std::string(100000, 'a')), std::string(100000, 'a'));
}

TEST(OutsideText, CutsLongTextAtTheLimit) {
    EXPECT_EQ(outside_text(std::string(1000, 'a'), 10), std::string(10, 'a') + "...");
    EXPECT_EQ(outside_text(std::string(10, 'a'), 10), std::string(10, 'a'));
    EXPECT_EQ(outside_text(std::string(100000, 'a')).size(),
              velmora::platform::OUTSIDE_TEXT_LIMIT + 3);
}

}  // namespace
