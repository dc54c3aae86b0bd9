#include "outcome/report.hpp"

#include <stdlib.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "platform/failure.hpp"
#include "support/fakes/fakes.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using namespace velmora::testing_support;
namespace fs = std::filesystem;

class Report : public testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(local);
        start_log_in(tmp.path());
        put_fakes_on_path();
        ::setenv("FAKE_JOURNALCTL_ARGS_FILE", (tmp / "journalctl.calls").c_str(), 1);
    }
    void TearDown() override {
        for (const char* name : {"FAKE_JOURNALCTL_ARGS_FILE", "FAKE_JOURNALCTL_STDOUT",
                                 "FAKE_JOURNALCTL_STDERR", "FAKE_JOURNALCTL_STATUS"}) {
            ::unsetenv(name);
        }
        close_install_log();
    }
    std::vector<std::string> reports() const {
        std::vector<std::string> paths;
        for (const auto& entry : fs::directory_iterator(local)) {
            paths.push_back(entry.path().string());
        }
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

    TempDir tmp;
    std::string local = tmp / "install/";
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

TEST_F(Report, ReportInTheSameSecondReplacesTheEarlierOne) {
    // Retried until both reports fall within one second.
    for (int attempt = 0; attempt < 5; ++attempt) {
        for (const auto& path : reports()) {
            fs::remove(path);
        }
        write_install_error_log("first reason, much longer than the second", local, "velmora");
        write_install_error_log("second", local, "velmora");
        if (reports().size() == 1) {
            break;
        }
    }
    ASSERT_EQ(reports().size(), 1u);
    const std::string text = read_text_file(reports()[0]);
    EXPECT_NE(text.find("Reason: second\n"), std::string::npos);
    EXPECT_EQ(text.find("first"), std::string::npos);
}

TEST_F(Report, ReportThatCannotBeCreatedFailsAndLogsNothing) {
    EXPECT_THROW(write_install_error_log("boom", tmp / "missing/", "velmora"), Failure);
    EXPECT_TRUE(log_lines(tmp.path()).empty());
}

}  // namespace
}  // namespace velmora
