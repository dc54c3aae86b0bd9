/*
 * Checks how command line words become a target row and a run mode, and how a row's name yields
 * its service name and version file path. choose_target takes the bare arguments and the table,
 * while parse_target and choose_mode take argc and argv with the program's name in front. The
 * chosen target is a pointer to a row of the table, so some checks compare addresses and others
 * compare names.
 */
#include "core/cli.hpp"

#include <gtest/gtest.h>

#include "core/targets.hpp"

namespace velmora {
namespace {

// With no target, `unknown` tells two cases apart: it holds the cleaned name that matched no row,
// or stays empty when the value itself was empty.
struct CliCase {
    std::vector<std::string> args;
    std::optional<std::string> target;
    std::string unknown;
};

TEST(ChooseTarget, FollowsTheFirstTargetArgumentOnly) {
    // The value is trimmed and lower-cased before the lookup, but the option's own spelling must
    // match exactly, so "--Target=" and a separate "--target" word are passed over and the first
    // row is the default. A bad first value is not rescued by a good second one.
    const std::vector<CliCase> cases = {
        {{}, "velmora", ""},
        {{"--target=velmora-updater"}, "velmora-updater", ""},
        {{"--target=VELMORA-Updater"}, "velmora-updater", ""},
        {{"--target=  velmora-updater \t"}, "velmora-updater", ""},
        {{"--target="}, std::nullopt, ""},
        {{"--target", "velmora-updater"}, "velmora", ""},
        {{"--Target=velmora-updater"}, "velmora", ""},
        {{"--target=velmora-updater", "--target=bogus"}, "velmora-updater", ""},
        {{"--target=bogus", "--target=velmora"}, std::nullopt, "bogus"},
        {{"--target==velmora"}, std::nullopt, "=velmora"},
        {{"-v", "extra", "--target=velmora"}, "velmora", ""},
    };
    for (const auto& c : cases) {
        const TargetChoice choice = choose_target(TARGETS, c.args);
        // A null target becomes nullopt here, so a row that expects no target never dereferences
        // it.
        EXPECT_EQ(choice.target ? std::optional(choice.target->name) : std::nullopt, c.target)
            << testing::PrintToString(c.args);
        EXPECT_EQ(choice.unknown, c.unknown) << testing::PrintToString(c.args);
    }
}

TEST(ChooseMode, HelpAndVersionWinWhereverTheyStand) {
    // Help beats version and version beats check, whatever the order. The last row holds near
    // misses only, and its "--help" is part of a target value, so the mode stays install.
    const std::vector<std::pair<std::vector<std::string>, RunMode>> cases = {
        {{}, RunMode::install},
        {{"--target=velmora-updater", "extra"}, RunMode::install},
        {{"--help"}, RunMode::help},
        {{"--target=bogus", "-h"}, RunMode::help},
        {{"--version", "--help"}, RunMode::help},
        {{"--check", "--version"}, RunMode::version},
        {{"--check", "--target=velmora-updater"}, RunMode::check},
        {{"--help=yes", "-help", "--CHECK", "--target=--help"}, RunMode::install},
    };
    for (const auto& [args, mode] : cases) {
        // As the process gets them: the program's name first.
        std::vector<std::string> words = {"velmora-installer"};
        words.insert(words.end(), args.begin(), args.end());
        // The pointers lead into the strings of `words`, so that vector must be complete before
        // this loop and stay unchanged until choose_mode returns.
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        EXPECT_EQ(choose_mode(static_cast<int>(argv.size()), argv.data()), mode)
            << testing::PrintToString(args);
    }
}

// The program's name is no argument, even when it looks like one; an unknown name
// comes back to the caller (which ends the run with status 1) instead of ending it.
TEST(ParseTarget, ReadsTheArgumentsAfterTheProgramName) {
    const char* argv[] = {"--target=velmora-updater", "--target=Bogus "};
    const TargetChoice unknown = parse_target(2, const_cast<char**>(argv));
    EXPECT_EQ(unknown.target, nullptr);
    EXPECT_EQ(unknown.unknown, "bogus");
    // With a count of 1 there is only the program's name, so the default row is chosen although
    // that word reads like a target option.
    EXPECT_EQ(parse_target(1, const_cast<char**>(argv)).target, &TARGETS.front());
}

TEST(Targets, DerivedNames) {
    const Target& service = *find_target(TARGETS, "velmora");
    const Target& updater = *find_target(TARGETS, "velmora-updater");
    EXPECT_EQ(TARGETS.front().name, "velmora");
    EXPECT_EQ(service_name(service), "velmora");
    EXPECT_EQ(service_name(updater), "velmora-updater");
    EXPECT_EQ(local_version_file(updater), "/opt/velmora-updater/velmora-updater.version");
    // find_target compares names exactly; ignoring case is the work of choose_target.
    EXPECT_EQ(find_target(TARGETS, "VELMORA"), nullptr);
}

}  // namespace
}  // namespace velmora
