/*
 * Deploys unit files from a temporary source directory into a temporary unit directory, and runs
 * the reload and enable sequence against a fake systemctl that records its calls. The fixture
 * builds the host and names the record file in the environment; the tests then compare the files,
 * the log lines and the recorded calls. Tests that loop over cases within one fixture clear what
 * the previous case left, since the directory, the record and the log are shared between rounds.
 */
#include "activation/units.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "platform/failure.hpp"
#include "platform/fs.hpp"
#include "support/fakes/fakes.hpp"
#include "support/host_on.hpp"
#include "support/rename_watch.hpp"
#include "support/stage_test.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using namespace velmora::testing_support;
namespace fs = std::filesystem;

class Units : public StageTest {
  protected:
    void SetUp() override { StageTest::SetUp(); }
    // The variables belong to the process, not to the fixture: left set, they would make systemctl
    // fail in later tests too.
    void TearDown() override {
        ::unsetenv("FAKE_SYSTEMCTL_STATUS");
        ::unsetenv("FAKE_SYSTEMCTL_FAIL_ON");
        StageTest::TearDown();
    }
    // Without a record file no call has been made, which reads as an empty text.
    std::string systemctl_calls() const {
        return fs::exists(calls_file) ? read_text_file(calls_file) : "";
    }

    // The updater's row installing into `local`: a service file and a timer file.
    Target updater_in(const std::string& dir) const {
        // A copy of the table's row: only the source directory changes, so the unit names stay
        // those of the real target.
        Target target = *find_target(TARGETS, "velmora-updater");
        target.local_path = dir;
        return target;
    }

    // Members are built in the order written: unit_dir is read from host, and the guard takes
    // calls_file. Moving either above its source would read an object not yet built.
    Host host = host_on(tmp.path());
    std::string unit_dir = host.unit_dir;
    std::string calls_file = tmp / "systemctl.calls";
    EnvVarGuard calls_file_set{"FAKE_SYSTEMCTL_ARGS_FILE", calls_file};
};

TEST_F(Units, DeploysUnitFilesWithMode0644) {
    write_text_file(local + "velmora-updater.service", "[Service]\n");
    write_text_file(local + "velmora-updater.timer", "[Timer]\n");
    // The sources get two modes that both differ from 0644, so a deploy that merely kept the
    // source's mode would fail the checks below.
    fs::permissions(local + "velmora-updater.service", fs::perms(0600));
    fs::permissions(local + "velmora-updater.timer", fs::perms(0755));

    // The mode is the file's from the moment it takes the unit's name.
    EXPECT_EQ(changed_after_rename(unit_dir, [&] { deploy_unit_files(updater_in(local), host); }),
              std::set<std::string>{});
    EXPECT_EQ(read_text_file(unit_dir + "/velmora-updater.service"), "[Service]\n");
    EXPECT_EQ(read_text_file(unit_dir + "/velmora-updater.timer"), "[Timer]\n");
    EXPECT_EQ(mode_of(unit_dir + "/velmora-updater.service"), 0644u);
    EXPECT_EQ(mode_of(unit_dir + "/velmora-updater.timer"), 0644u);
    // The service file goes in before the timer, with one line for each.
    EXPECT_EQ(log_lines(tmp.path()),
              (std::vector<std::string>{
                  "INFO [Systemd] Service file " + unit_dir + "/velmora-updater.service deployed.",
                  "INFO [Systemd] Timer file " + unit_dir + "/velmora-updater.timer deployed."}));
}

TEST_F(Units, MissingSourceWritesNothingToTheUnitDirectory) {
    // Neither source exists yet, so the deploy stops at the service file with nothing written and
    // nothing logged.
    EXPECT_THROW(deploy_unit_files(updater_in(local), host), Failure);
    EXPECT_TRUE(fs::is_empty(unit_dir));
    EXPECT_TRUE(log_lines(tmp.path()).empty());

    // A missing timer file fails the deploy after the service file.
    write_text_file(local + "velmora-updater.service", "[Service]\n");
    EXPECT_THROW(deploy_unit_files(updater_in(local), host), Failure);
    // The service file stays: a deploy that fails halfway does not take back what it has already
    // put in place.
    EXPECT_EQ(platform::list_directory(unit_dir),
              std::vector<std::string>{"velmora-updater.service"});
}

// A link at a unit path is the operator's: it stays as it is, nothing is written
// through it, and the failure says what to do.
TEST_F(Units, LinkAtAUnitPathIsLeftAloneAndFailsTheDeploy) {
    // One link at a unit path. `unit` also selects the target to deploy, and `deployed_before`
    // names what the same deploy puts in place before it reaches the link.
    struct Case {
        const char* what;
        std::string unit;
        std::string link_to;
        std::string message;
        std::vector<std::string> deployed_before;  // by the same deploy
    };
    // An ordinary file for a link to point at, so that a write through the link would show in its
    // content.
    const std::string elsewhere = tmp / "operator.service";
    const std::vector<Case> cases = {
        {"masked service",
         "velmora.service",
         "/dev/null",
         "Unit velmora.service is masked (" + unit_dir +
             "/velmora.service links to /dev/null); run 'systemctl unmask velmora.service' to "
             "let it be installed",
         {}},
        {"masked timer",
         "velmora-updater.timer",
         "/dev/null",
         "Unit velmora-updater.timer is masked (" + unit_dir +
             "/velmora-updater.timer links to /dev/null); run 'systemctl unmask "
             "velmora-updater.timer' to let it be installed",
         {"velmora-updater.service"}},
        {"unit linked elsewhere",
         "velmora.service",
         elsewhere,
         "Unit file " + unit_dir + "/velmora.service is a symbolic link to " + elsewhere +
             "; remove the link to let the installer deploy velmora.service",
         {}},
        {"dangling link",
         "velmora.service",
         tmp / "gone",
         "Unit file " + unit_dir + "/velmora.service is a symbolic link to " + tmp / "gone" +
             "; remove the link to let the installer deploy velmora.service",
         {}},
    };
    // Mode and device number of /dev/null are compared again at the end: a deploy that followed
    // the masking link could have changed the device itself.
    struct stat null_before {};
    ASSERT_EQ(::stat("/dev/null", &null_before), 0);
    write_text_file(local + "velmora.service", "[Service]\n");
    write_text_file(local + "velmora-updater.service", "[Service]\n");
    write_text_file(local + "velmora-updater.timer", "[Timer]\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_text_file(elsewhere, "[Service]\nExecStart=/operator\n");
        const std::string dst = unit_dir + "/" + c.unit;
        fs::create_symlink(c.link_to, dst);
        Target target = updater_in(local);
        // The updater has both a service and a timer, so it serves the timer case; the cases on
        // velmora.service need the other row, pointed at the same source directory.
        if (c.unit == "velmora.service") {
            target = *find_target(TARGETS, "velmora");
            target.local_path = local;
        }
        try {
            // Returning without an exception is the error here. An exception of another type than
            // Failure is not caught and fails the test too.
            deploy_unit_files(target, host);
            ADD_FAILURE() << "deployed";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.what(), c.message);
        }
        // read_symlink throws when the path is no longer a link, so a link replaced by a regular
        // file is noticed as well.
        EXPECT_EQ(fs::read_symlink(dst), c.link_to);
        EXPECT_EQ(read_text_file(elsewhere), "[Service]\nExecStart=/operator\n");
        // The directory must hold the link and the files deployed before it, nothing more. For the
        // masked timer that is velmora-updater.service and velmora-updater.timer. Both lists are
        // sorted, so the listing's order does not matter.
        std::vector<std::string> left = c.deployed_before;
        left.push_back(c.unit);
        std::sort(left.begin(), left.end());
        std::vector<std::string> names = platform::list_directory(unit_dir);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, left) << "a temporary file was left";
        // Clears the unit directory for the next case, as create_symlink fails on an existing
        // name. Removing a link leaves its target alone.
        for (const std::string& name : left) {
            fs::remove(unit_dir + "/" + name);
        }
    }
    struct stat null_after {};
    ASSERT_EQ(::stat("/dev/null", &null_after), 0);
    EXPECT_EQ(null_after.st_mode, null_before.st_mode);
    EXPECT_EQ(null_after.st_rdev, null_before.st_rdev);
    // The log runs through all four cases. Only the masked timer adds a line, for the service file
    // that goes in before the link is met.
    EXPECT_EQ(log_lines(tmp.path()),
              std::vector<std::string>{"INFO [Systemd] Service file " + unit_dir +
                                       "/velmora-updater.service deployed."});
}

TEST_F(Units, ReloadsThenEnablesTheServiceOrTheTimer) {
    struct Case {
        std::string target;
        std::string enable_call;
        std::string log_line;
    };
    const std::vector<Case> cases = {
        {"velmora", "systemctl [enable] [--now] [velmora]\n",
         "INFO [Systemd] Enabled and started 'velmora' service."},
        {"velmora-updater", "systemctl [enable] [--now] [velmora-updater.timer]\n",
         "INFO [Systemd] Enabled and started timer 'velmora-updater.timer'."},
    };
    for (const auto& c : cases) {
        // Record and log start afresh for each case, so the comparisons see one sequence only.
        // Removing an absent file is no error, which the first round relies on.
        fs::remove(calls_file);
        start_log_in(tmp.path());
        systemd_reload_and_enable(*find_target(TARGETS, c.target), host);
        // The record puts each argument in brackets, so this also proves that `--now` and the unit
        // name are passed as separate arguments.
        EXPECT_EQ(systemctl_calls(), "systemctl [daemon-reload]\n" + c.enable_call) << c.target;
        EXPECT_EQ(log_lines(tmp.path()), std::vector{c.log_line});
    }
}

TEST_F(Units, FailingCommandStopsTheSequence) {
    struct Case {
        const char* fail_on;
        std::string text;
        std::string calls;
    };
    // `calls` ends with the command that fails: after a failed daemon-reload there is no enable,
    // and a failed enable comes after a reload that succeeded.
    const std::vector<Case> cases = {
        {"daemon-reload", "Command 'systemctl daemon-reload' exited with status 1",
         "systemctl [daemon-reload]\n"},
        {"enable", "Command 'systemctl enable --now velmora' exited with status 1",
         "systemctl [daemon-reload]\nsystemctl [enable] [--now] [velmora]\n"},
    };
    ::setenv("FAKE_SYSTEMCTL_STATUS", "1", 1);
    for (const auto& c : cases) {
        fs::remove(calls_file);
        ::setenv("FAKE_SYSTEMCTL_FAIL_ON", c.fail_on, 1);
        try {
            systemd_reload_and_enable(*find_target(TARGETS, "velmora"), host);
            ADD_FAILURE() << "no failure";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.what(), c.text);
        }
        EXPECT_EQ(systemctl_calls(), c.calls);
    }
    // The "Enabled and started" line is written only after success; a failing command is told by
    // the exception alone.
    EXPECT_TRUE(log_lines(tmp.path()).empty());
}

}  // namespace
}  // namespace velmora
