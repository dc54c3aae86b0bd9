#include "activation/units.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "platform/failure.hpp"
#include "support/fakes/fakes.hpp"
#include "support/rename_watch.hpp"
#include "support/stage_test.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using namespace velmora::testing_support;
namespace fs = std::filesystem;

class Units : public StageTest {
  protected:
    void SetUp() override {
        StageTest::SetUp();
        fs::create_directories(unit_dir);
    }
    void TearDown() override {
        ::unsetenv("FAKE_SYSTEMCTL_STATUS");
        ::unsetenv("FAKE_SYSTEMCTL_FAIL_ON");
        StageTest::TearDown();
    }
    std::string systemctl_calls() const {
        return fs::exists(calls_file) ? read_text_file(calls_file) : "";
    }

    std::string unit_dir = tmp / "units";
    std::string calls_file = tmp / "systemctl.calls";
    EnvVarGuard calls_file_set{"FAKE_SYSTEMCTL_ARGS_FILE", calls_file};
};

TEST_F(Units, DeploysUnitFilesWithMode0644) {
    write_text_file(local + "velmora.service", "[Service]\n");
    write_text_file(local + "velmora-updater.timer", "[Timer]\n");
    fs::permissions(local + "velmora.service", fs::perms(0600));
    fs::permissions(local + "velmora-updater.timer", fs::perms(0755));

    // The mode is the file's from the moment it takes the unit's name.
    EXPECT_EQ(changed_after_rename(unit_dir,
                                   [&] {
                                       deploy_service_file(local, unit_dir + "/velmora.service");
                                       deploy_timer_file_into(local, "velmora-updater.timer",
                                                              unit_dir + "/");
                                   }),
              std::set<std::string>{});
    EXPECT_EQ(read_text_file(unit_dir + "/velmora.service"), "[Service]\n");
    EXPECT_EQ(read_text_file(unit_dir + "/velmora-updater.timer"), "[Timer]\n");
    EXPECT_EQ(mode_of(unit_dir + "/velmora.service"), 0644u);
    EXPECT_EQ(mode_of(unit_dir + "/velmora-updater.timer"), 0644u);
    EXPECT_EQ(log_lines(tmp.path()),
              (std::vector<std::string>{
                  "INFO [Systemd] Service file " + unit_dir + "/velmora.service deployed.",
                  "INFO [Systemd] Timer file " + unit_dir + "/velmora-updater.timer deployed."}));
}

TEST_F(Units, MissingSourceWritesNothingToTheUnitDirectory) {
    EXPECT_THROW(deploy_service_file(local, unit_dir + "/velmora.service"), Failure);
    EXPECT_THROW(deploy_timer_file_into(local, "velmora-updater.timer", unit_dir), Failure);
    EXPECT_TRUE(fs::is_empty(unit_dir));
    EXPECT_TRUE(log_lines(tmp.path()).empty());
}

// A link at a unit path is the operator's: it stays as it is, nothing is written
// through it, and the failure says what to do.
TEST_F(Units, LinkAtAUnitPathIsLeftAloneAndFailsTheDeploy) {
    struct Case {
        const char* what;
        std::string unit;
        std::string link_to;
        std::string message;
    };
    const std::string elsewhere = tmp / "operator.service";
    const std::vector<Case> cases = {
        {"masked service", "velmora.service", "/dev/null",
         "Unit velmora.service is masked (" + unit_dir +
             "/velmora.service links to /dev/null); run 'systemctl unmask velmora.service' to "
             "let it be installed"},
        {"masked timer", "velmora-updater.timer", "/dev/null",
         "Unit velmora-updater.timer is masked (" + unit_dir +
             "/velmora-updater.timer links to /dev/null); run 'systemctl unmask "
             "velmora-updater.timer' to let it be installed"},
        {"unit linked elsewhere", "velmora.service", elsewhere,
         "Unit file " + unit_dir + "/velmora.service is a symbolic link to " + elsewhere +
             "; remove the link to let the installer deploy velmora.service"},
        {"dangling link", "velmora.service", tmp / "gone",
         "Unit file " + unit_dir + "/velmora.service is a symbolic link to " + tmp / "gone" +
             "; remove the link to let the installer deploy velmora.service"},
    };
    struct stat null_before {};
    ASSERT_EQ(::stat("/dev/null", &null_before), 0);
    write_text_file(local + "velmora.service", "[Service]\n");
    write_text_file(local + "velmora-updater.timer", "[Timer]\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_text_file(elsewhere, "[Service]\nExecStart=/operator\n");
        const std::string dst = unit_dir + "/" + c.unit;
        fs::create_symlink(c.link_to, dst);
        try {
            if (c.unit == "velmora.service") {
                deploy_service_file(local, dst);
            } else {
                deploy_timer_file_into(local, c.unit, unit_dir);
            }
            ADD_FAILURE() << "deployed";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.what(), c.message);
        }
        EXPECT_EQ(fs::read_symlink(dst), c.link_to);
        EXPECT_EQ(read_text_file(elsewhere), "[Service]\nExecStart=/operator\n");
        EXPECT_EQ(std::vector<std::string>{c.unit}, [&] {
            std::vector<std::string> names;
            for (const auto& e : fs::directory_iterator(unit_dir)) {
                names.push_back(e.path().filename());
            }
            return names;
        }()) << "a temporary file was left";
        fs::remove(dst);
    }
    struct stat null_after {};
    ASSERT_EQ(::stat("/dev/null", &null_after), 0);
    EXPECT_EQ(null_after.st_mode, null_before.st_mode);
    EXPECT_EQ(null_after.st_rdev, null_before.st_rdev);
    EXPECT_TRUE(log_lines(tmp.path()).empty());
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
        fs::remove(calls_file);
        start_log_in(tmp.path());
        systemd_reload_and_enable(*find_target(c.target));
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
            systemd_reload_and_enable(*find_target("velmora"));
            ADD_FAILURE() << "no failure";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.what(), c.text);
        }
        EXPECT_EQ(systemctl_calls(), c.calls);
    }
    EXPECT_TRUE(log_lines(tmp.path()).empty());
}

}  // namespace
}  // namespace velmora
