#include "core/cli.hpp"

#include <gtest/gtest.h>

#include "core/targets.hpp"

namespace velmora {
namespace {

struct CliCase {
    std::vector<std::string> args;
    std::optional<std::string> target;
    std::string unknown;
};

TEST(ChooseTarget, FollowsTheFirstTargetArgumentOnly) {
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
        const TargetChoice choice = choose_target(c.args);
        EXPECT_EQ(choice.target ? std::optional(choice.target->name) : std::nullopt, c.target)
            << testing::PrintToString(c.args);
        EXPECT_EQ(choice.unknown, c.unknown) << testing::PrintToString(c.args);
    }
}

TEST(ChooseMode, HelpAndVersionWinWhereverTheyStand) {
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
        EXPECT_EQ(choose_mode(args), mode) << testing::PrintToString(args);
    }
}

TEST(ParseTarget, UnknownNameGoesToStdoutAndExitsWithOne) {
    const char* argv[] = {"velmora-installer", "--target=Bogus "};
    EXPECT_EXIT(parse_target(2, const_cast<char**>(argv)), testing::ExitedWithCode(1),
                testing::Eq(std::string()));
}

TEST(Targets, DerivedNames) {
    const Target& service = *find_target("velmora");
    const Target& updater = *find_target("velmora-updater");
    EXPECT_EQ(TARGETS.front().name, "velmora");
    EXPECT_EQ(service_name(service), "velmora");
    EXPECT_EQ(service_name(updater), "velmora-updater");
    EXPECT_EQ(local_version_file(updater), "/opt/velmora-updater/velmora-updater.version");
    EXPECT_EQ(find_target("VELMORA"), nullptr);
}

}  // namespace
}  // namespace velmora
