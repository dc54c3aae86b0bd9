// The start spread: which values are a spread, and the wait taken from the
// environment of the run.
#include "core/start_spread.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <vector>

#include "core/log.hpp"
#include "core/targets.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

TEST(StartSpread, WholeSecondsUpToAnHourAreASpread) {
    // The upper bound is inclusive: 3600 is accepted and 3601 is not. Leading zeros do not make a
    // number octal, so "0045" is 45. Signs, fractions, units and blanks are refused instead of
    // being cut off.
    const std::vector<std::pair<std::string, std::optional<int>>> cases = {
        {"0", 0},
        {"45", 45},
        {"3600", 3600},
        {"0045", 45},
        {"3601", std::nullopt},
        {"99999", std::nullopt},
        {"", std::nullopt},
        {"-5", std::nullopt},
        {"1.5", std::nullopt},
        {"30s", std::nullopt},
        {" 30", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_start_spread(text), expected) << text;
    }
}

// Unset and "0" behave alike, with no wait and no log line. An unusable value also starts at once,
// but says so in the log.
TEST(StartSpread, WaitsARandomPartOfTheSpreadFromTheEnvironment) {
    testing_support::TempDir dir;
    testing_support::start_log_in(dir.path());
    struct Case {
        const char* value;  // nullptr: unset
        bool waits;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {nullptr, false, ""},
        {"0", false, ""},
        {"20", true, "s of the start spread of 20 s before the first request."},
        {"soon", false, "VELMORA_START_SPREAD \"soon\" is not a whole number of seconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value) {
            ::setenv("VELMORA_START_SPREAD", c.value, 1);
        } else {
            ::unsetenv("VELMORA_START_SPREAD");
        }
        std::vector<double> waits;
        // All cases write to the same log, so each one counts only the lines added since this
        // point.
        const size_t lines_before = testing_support::log_lines(dir.path()).size();
        for (int i = 0; i < 20; ++i) {
            // The callback records the seconds instead of sleeping, so twenty draws take no real
            // time.
            wait_start_spread([&](double s) { waits.push_back(s); });
        }
        ::unsetenv("VELMORA_START_SPREAD");
        EXPECT_EQ(waits.size(), c.waits ? 20u : 0u);
        for (const double w : waits) {
            // The range is half open: a spread of 20 may give 0 but not 20 itself.
            EXPECT_GE(w, 0.0);
            EXPECT_LT(w, 20.0);
        }
        if (c.waits) {
            // Not all the same: each run draws its own moment.
            EXPECT_NE(waits.front(), waits.back());
        }
        const auto lines = testing_support::log_lines(dir.path());
        if (c.logged.empty()) {
            EXPECT_EQ(lines.size(), lines_before);
        } else {
            // Each of the twenty calls logs one line, both when it waits and when the value is
            // refused. The assertion also guards the lines.back() below against an empty log.
            ASSERT_EQ(lines.size(), lines_before + 20);
            EXPECT_NE(lines.back().find(c.logged), std::string::npos) << lines.back();
        }
    }
}

}  // namespace
}  // namespace velmora
