#include "outcome/report.hpp"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "outcome/report_history.hpp"
#include "platform/clock.hpp"
#include "platform/failure.hpp"
#include "support/stage_test.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using namespace velmora::testing_support;
namespace fs = std::filesystem;

class Report : public StageTest {
  protected:
    void SetUp() override {
        StageTest::SetUp();
        ::setenv("FAKE_JOURNALCTL_ARGS_FILE", (tmp / "journalctl.calls").c_str(), 1);
    }
    void TearDown() override {
        for (const char* name : {"FAKE_JOURNALCTL_ARGS_FILE", "FAKE_JOURNALCTL_STDOUT",
                                 "FAKE_JOURNALCTL_STDERR", "FAKE_JOURNALCTL_STATUS"}) {
            ::unsetenv(name);
        }
        StageTest::TearDown();
    }
    std::vector<std::string> reports() const {
        std::vector<std::string> paths;
        for (const auto& entry : fs::directory_iterator(local)) {
            if (parse_report_file_name(entry.path().filename().string())) {
                paths.push_back(entry.path().string());
            }
        }
        // In the order the reports were written: by stamp, then by the count within it.
        const auto key = [](const std::string& path) {
            return *parse_report_file_name(fs::path(path).filename().string());
        };
        std::sort(paths.begin(), paths.end(),
                  [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
        return paths;
    }
    // The one report in the install directory, after checking that its first line
    // carries the stamp of its name; returns its content past that line.
    std::string only_report_after_first_line() {
        const auto paths = reports();
        EXPECT_EQ(paths.size(), 1u);
        if (paths.size() != 1) {
            return "";
        }
        std::smatch m;
        const std::regex name(".*/install_error-(\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d)\\.log");
        EXPECT_TRUE(std::regex_match(paths[0], m, name)) << paths[0];
        const std::string first = "Install failed at " + m[1].str() + "\n";
        const std::string text = read_text_file(paths[0]);
        EXPECT_EQ(text.substr(0, first.size()), first);
        EXPECT_EQ(
            log_lines(tmp.path()),
            std::vector<std::string>{"ERROR [ERROR LOGGED] Install error logged to " + paths[0]});
        return text.substr(first.size());
    }
};

TEST_F(Report, HoldsReasonAndJournalWithLineFeeds) {
    struct Case {
        std::string reason, out, err, status, rest;
    };
    const std::vector<Case> cases = {
        {"Health check failed after update.", "a\r\nb\rc\n", "warn\r\n", "0",
         "Reason: Health check failed after update.\n\n--- journalctl output ---\na\nb\nc\n"
         "\n--- journalctl errors ---\nwarn\n"},
        // A reason is one line, whatever it holds; the journal is copied as it came.
        {"bad\r\n2026-01-01 [SUCCESS] forged\x1b[2J", "", "", "0",
         "Reason: bad\\x0D\\x0A2026-01-01 [SUCCESS] forged\\x1B[2J\n\n--- journalctl output ---\n"},
        // No entries: the heading stays; no errors heading for an empty stderr.
        {"", "", "", "0", "Reason: \n\n--- journalctl output ---\n"},
        // The query's exit status is not looked at.
        {"x", "-- No entries --\r\n", "No journal files were found.\r", "1",
         "Reason: x\n\n--- journalctl output ---\n-- No entries --\n"
         "\n--- journalctl errors ---\nNo journal files were found.\n"},
    };
    for (const auto& c : cases) {
        for (const auto& path : reports()) {
            fs::remove(path);
        }
        start_log_in(tmp.path());
        ::setenv("FAKE_JOURNALCTL_STDOUT", c.out.c_str(), 1);
        ::setenv("FAKE_JOURNALCTL_STDERR", c.err.c_str(), 1);
        ::setenv("FAKE_JOURNALCTL_STATUS", c.status.c_str(), 1);
        write_install_error_log(c.reason, local, "velmora-updater");
        EXPECT_EQ(only_report_after_first_line(), c.rest) << c.reason;
    }
    std::string calls;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        calls += "journalctl [-u] [velmora-updater] [--since] [5 min ago]\n";
    }
    EXPECT_EQ(read_text_file(tmp / "journalctl.calls"), calls);
}

TEST_F(Report, JournalThatCannotStartBecomesANote) {
    const std::string saved_path = ::getenv("PATH");
    ::setenv("PATH", tmp.path().c_str(), 1);  // no journalctl there
    write_install_error_log("boom", local, "velmora");
    ::setenv("PATH", saved_path.c_str(), 1);
    EXPECT_EQ(only_report_after_first_line(),
              "Reason: boom\n\n[Failed to get journalctl logs: Cannot start journalctl: No such "
              "file or directory]\n");
}

// Reports are created exclusively: a second report within the same second takes
// the next free name, and neither an existing file nor a link at a report's name
// is written through.
TEST_F(Report, ReportInTheSameSecondTakesTheNextFreeName) {
    write_text_file(tmp / "elsewhere", "untouched");
    // Links for this second and the next few, whatever second the reports fall in.
    for (int ahead = 0; ahead < 3; ++ahead) {
        const auto when = std::chrono::system_clock::now() + std::chrono::seconds(ahead);
        const std::time_t t = std::chrono::system_clock::to_time_t(when);
        char name[64];
        std::strftime(name, sizeof name, "install_error-%Y-%m-%d_%H-%M-%S.log", std::localtime(&t));
        fs::create_symlink(tmp / "elsewhere", local + name);
    }
    write_install_error_log("first", local, "velmora");
    write_install_error_log("second", local, "velmora");

    EXPECT_EQ(read_text_file(tmp / "elsewhere"), "untouched");
    std::vector<std::string> written;
    for (const std::string& path : reports()) {
        if (!fs::is_symlink(path)) {
            written.push_back(read_text_file(path));
            EXPECT_TRUE(std::regex_match(path, std::regex(".*-\\d{2}-[2-9]\\.log"))) << path;
        }
    }
    ASSERT_EQ(written.size(), 2u);
    EXPECT_NE(written[0].find("Reason: first\n") == std::string::npos,
              written[1].find("Reason: first\n") == std::string::npos);
}

// A long failure streak leaves the newest reports and the streak's first; a run
// that finishes without a failure ends the streak. Files that are not the run's
// own reports stay, whatever their names.
TEST_F(Report, FailureStreakKeepsTheNewestAndItsFirstReport) {
    const std::vector<std::string> others = {"install_error-notes.log", "install_error-2020.log",
                                             "install.log", "velmora.version"};
    for (const std::string& name : others) {
        write_text_file(local + name, "operator's");
    }
    // An earlier streak's report, older than all below.
    write_text_file(local + report_file_name("2020-01-01_00-00-00", 1), "earlier streak");
    end_failure_streak(local);  // that streak ended
    // A link with a report's name is not the run's own.
    fs::create_symlink(tmp / "elsewhere", local + report_file_name("2020-01-01_00-00-01", 1));

    std::string first;
    for (int run = 0; run < 25; ++run) {
        write_install_error_log("cause " + std::to_string(run), local, "velmora");
        if (run == 0) {
            first = reports().back();  // the newest name of the directory
        }
    }
    std::vector<std::string> kept;
    for (const std::string& path : reports()) {
        if (!fs::is_symlink(path)) {
            kept.push_back(read_text_file(path));
        }
    }
    // The streak's first, and the newest ten (runs 15 to 24).
    ASSERT_EQ(kept.size(), MAX_KEPT_REPORTS + 1) << testing::PrintToString(reports());
    EXPECT_NE(kept[0].find("Reason: cause 0\n"), std::string::npos);
    for (std::size_t i = 1; i < kept.size(); ++i) {
        EXPECT_NE(kept[i].find("Reason: cause " + std::to_string(14 + i) + "\n"),
                  std::string::npos);
    }
    for (const std::string& name : others) {
        EXPECT_EQ(read_text_file(local + name), "operator's") << name;
    }
    EXPECT_TRUE(fs::is_symlink(local + report_file_name("2020-01-01_00-00-01", 1)));

    // After a good run the next failure starts a new streak, itself among the newest:
    // cause 0 goes.
    end_failure_streak(local);
    write_install_error_log("new streak", local, "velmora");
    const auto now = reports();
    EXPECT_EQ(std::count_if(now.begin(), now.end(),
                            [](const std::string& p) { return !fs::is_symlink(p); }),
              static_cast<long>(MAX_KEPT_REPORTS));
    EXPECT_FALSE(fs::exists(first));
}

// A flooding journal: the report keeps the end of it, with a note of what was dropped.
TEST_F(Report, JournalExcerptKeepsItsEnd) {
    fs::create_directories(tmp / "bin");
    write_text_file(tmp / "bin/journalctl",
                    "#!/bin/sh\nyes 'a journal line' | head -n 600000\necho the last line\n");
    fs::permissions(tmp / "bin/journalctl", fs::perms::owner_all);
    const std::string saved_path = ::getenv("PATH");
    ::setenv("PATH", (tmp.path() + "/bin:" + saved_path).c_str(), 1);
    write_install_error_log("flood", local, "velmora");
    ::setenv("PATH", saved_path.c_str(), 1);
    const std::string text = read_text_file(reports().at(0));
    EXPECT_LT(text.size(), (1u << 20) + 1024);
    EXPECT_NE(text.find("--- journalctl output ---\n[output truncated: the first 7951438 bytes "
                        "were dropped, the last 1048576 kept]\n"),
              std::string::npos);
    const std::string end = "journal line\nthe last line\n";
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
}

TEST_F(Report, ReportThatCannotBeCreatedFailsAndLogsNothing) {
    EXPECT_THROW(write_install_error_log("boom", tmp / "missing/", "velmora"), Failure);
    EXPECT_TRUE(log_lines(tmp.path()).empty());
}

}  // namespace
}  // namespace velmora
