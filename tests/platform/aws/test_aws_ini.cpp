// The shared-file parser and the command-line splitter, on awkward but valid text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/aws/aws_ini.hpp"
#include "platform/failure.hpp"

namespace velmora::platform::aws {
namespace {

// Feeds literal text to the AWS shared-file parser and the command-line splitter and checks the
// results. parse_aws_ini yields named sections and a separate set of defaults, with_defaults lays
// a section over those defaults, and parse_nested_section reads the indented block held as the
// value of one key. The splitter turns one command line into its words.
TEST(AwsIni, ReadsFilesAsThePythonSdkDoes) {
    const IniFile file = parse_aws_ini(
        "# leading comment\n"
        "; another\n"
        "[default]\n"
        "Region=eu-west-1\n"
        "   # an indented comment is still a comment\n"
        "output: json\n"
        "note = value # not a comment\n"
        "multi = first\n"
        "    second\n"
        "\n"
        "s3 =\n"
        "  addressing_style = virtual\n"
        "\n"
        "  endpoint_url=http://127.0.0.1:9000\n"
        "[profile two words]\n"
        "key =\n"
        "[DEFAULT]\n"
        "shared = yes\n"
        "region = never-used\n",
        "test");
    // [DEFAULT] only fills gaps: region stays eu-west-1 despite never-used, while shared, which
    // [default] lacks, comes through as yes.
    const IniSection section = with_defaults(file.sections.at("default"), file.defaults);
    EXPECT_EQ(section.at("region"), "eu-west-1");
    EXPECT_EQ(section.at("output"), "json");
    EXPECT_EQ(section.at("note"), "value # not a comment");
    EXPECT_EQ(section.at("multi"), "first\nsecond");
    EXPECT_EQ(section.at("shared"), "yes");
    EXPECT_EQ(file.sections.at("profile two words").at("key"), "");
    EXPECT_EQ(with_defaults(file.sections.at("profile two words"), file.defaults).at("shared"),
              "yes");
    EXPECT_EQ(file.sections.count("DEFAULT"), 0u);

    // The s3 line has no value of its own; the indented lines below it, even past a blank line,
    // belong to it.
    const IniSection nested = parse_nested_section(section.at("s3"));
    EXPECT_EQ(nested.at("addressing_style"), "virtual");
    EXPECT_EQ(nested.at("endpoint_url"), "http://127.0.0.1:9000");
}

TEST(AwsIni, RefusesTextOutsideSectionsAndRepeatedKeys) {
    EXPECT_THROW(parse_aws_ini("region = x\n[default]\n", "f"), Failure);
    // Key names ignore case, so region and REGION are one key given twice.
    EXPECT_THROW(parse_aws_ini("[default]\nregion = a\nREGION = b\n", "f"), Failure);
    EXPECT_THROW(parse_nested_section("\n  no equals sign"), Failure);
}

struct SplitCase {
    std::string line;
    std::vector<std::string> words;
};

TEST(SplitShellWords, QuotesAndEscapesLikeAShell) {
    // Touching pieces join, so x'y'"z" is the single word xyz, while '' still yields an empty
    // word. Nothing is expanded: $HOME and * stay as written.
    const SplitCase cases[] = {
        {"/usr/bin/helper --profile prod", {"/usr/bin/helper", "--profile", "prod"}},
        {"  spaced\t out  ", {"spaced", "out"}},
        {"'/opt/my tools/helper' \"a b\" c\\ d", {"/opt/my tools/helper", "a b", "c d"}},
        {"say \"it's \\\"ok\\\"\" 'no \\escape'", {"say", "it's \"ok\"", "no \\escape"}},
        {"empty '' \"\"", {"empty", "", ""}},
        {"x'y'\"z\"", {"xyz"}},
        {"$HOME *", {"$HOME", "*"}},
    };
    for (const SplitCase& c : cases) {
        EXPECT_EQ(split_shell_words(c.line), c.words) << c.line;
    }
    EXPECT_THROW(split_shell_words("helper 'unterminated"), Failure);
}

}  // namespace
}  // namespace velmora::platform::aws
