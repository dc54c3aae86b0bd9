// A run killed outright (SIGKILL, or power lost) at several points of an update:
// every file is then either the old or the new one, and the next run finishes
// the work, installing again even where the killed run had copied every file.

#include <set>
#include <sstream>

#include "hardening/device_setup.hpp"

namespace velmora::testing_support {
namespace {

using KilledRuns = DeviceTest;

struct KillPoint {
    const char* where;
    std::string condition;    // device_signal.py options, quoted for the shell
    bool leaves_temporary;    // the kill surely lands inside a copy
    bool service_stays_down;  // in the killed run, enable does not bring it up
};

const std::string LOG = "/opt/quarn-velmora/install.log";
const std::string SUCCESS =
    "INFO [SUCCESS] velmora install/update to version 3.1 completed successfully.";

const KillPoint KILL_POINTS[] = {
    {"during the download", "--text " + LOG + " '[S3] Downloading tarball'", false, false},
    {"inside the copy of data.bin",
     "--glob '/opt/quarn-velmora/velmora-installer-tmp.velmora.stage.*/data.bin'", true, false},
    // The service does not answer: the run sits in the health backoff, with the
    // version file of 3.1 in place.
    {"in the health backoff", "--text /mnt/work/systemctl.calls '[enable]' --delay 0.5", false,
     true},
};

TEST_F(KilledRuns, NextRunFinishesWithEveryFileWhole) {
    const PackageFiles old_files = service_files("3.0", 1 << 20);
    // Large enough that the kill inside the copy of data.bin finds it under way on a busy machine.
    const PackageFiles fresh = service_files("3.1", 32 << 20);
    for (const KillPoint& point : KILL_POINTS) {
        SCOPED_TRACE(point.where);
        Device device;
        prepare_update(device, old_files, "3.1", fresh);
        device.run_steps(
            "start_held killed\n"
            "signal_when KILL killed " +
                point.condition +
                "\n"
                "finish_installer killed\n"
                "snapshot killed\n"
                "export FAKE_SYSTEMCTL_TOUCH_ON_ENABLE=/mnt/work/service-started\n"
                "installer next\n",
            {{"HEALTH_MODE", "after-flag"},
             {"FAKE_SYSTEMCTL_TOUCH_ON_ENABLE",
              point.service_stays_down ? "/mnt/work/enabled" : ""}});

        EXPECT_EQ(device.result("killed").status, 128 + 9);
        const std::string killed_dir = device.after(INSTALL_DIR, "killed");
        if (point.leaves_temporary) {
            EXPECT_FALSE(temporaries(killed_dir).empty()) << "the kill missed the copy";
        }
        for (size_t i = 0; i < fresh.size(); ++i) {
            const std::string now = read_text_file(killed_dir + "/" + fresh[i].first);
            EXPECT_TRUE(now == fresh[i].second.content || now == old_files[i].second.content)
                << fresh[i].first << " is torn";
        }

        EXPECT_EQ(device.result("next").status, 0) << device.result("next").err;
        EXPECT_EQ(device.log(INSTALL_DIR).back(), SUCCESS);
        expect_installed(device, fresh);
        EXPECT_EQ(temporaries(device.after(INSTALL_DIR)), std::vector<std::string>{});
    }
}

// A kill leaves the run's scratch directory in /tmp: the next run of the same target
// removes it, and nothing of another target, of another user or of an operator.
TEST_F(KilledRuns, NextRunRemovesOnlyItsOwnTargetsLeftoversInTmp) {
    const std::string own = "velmora-installer-tmp.velmora.";
    const std::vector<std::string> kept = {"velmora-installer-tmp.velmora-updater.package.Zz9Yy8",
                                           "velmora-installer-tmp.velmora-updater.version.Qq1Ww2",
                                           own + "package.NotOwn", own + "package.LinkTo",
                                           "velmora-package-Ab12Cd"};
    prepare_update(device, service_files("3.0", 1 << 20), "3.1", service_files("3.1", 8 << 20));
    device.run_steps(
        "start_held killed\n"
        "signal_when KILL killed --glob '/tmp/" +
            own +
            "package.*'\n"
            "finish_installer killed\n"
            "snapshot killed\n"
            "mkdir /tmp/" +
            kept[0] + " /tmp/" + kept[2] +
            "\n"
            "echo 3.1 >/tmp/" +
            kept[1] + "; echo x >/tmp/" + kept[4] +
            "\n"
            "chown 1000 /tmp/" +
            kept[2] + "; ln -s /opt /tmp/" + kept[3] +
            "\n"
            "installer next\n",
        {{"HEALTH_MODE", "after-flag"}});

    EXPECT_EQ(device.result("killed").status, 128 + 9);
    const auto listed = [&](const std::string& snapshot) {
        return device.work_file(snapshot + "/tmp.list");
    };
    std::vector<std::string> left;
    std::istringstream killed_list(listed("killed"));
    for (std::string name; std::getline(killed_list, name);) {
        if (name.rfind(own, 0) == 0) {
            left.push_back(name);
        }
    }
    ASSERT_FALSE(left.empty()) << "the kill left no scratch directory";

    EXPECT_EQ(device.result("next").status, 0) << device.result("next").err;
    const Lines log = device.log(INSTALL_DIR);
    EXPECT_EQ(log.back(),
              "INFO [SUCCESS] velmora install/update to version 3.1 completed "
              "successfully.");
    std::set<std::string> after;
    std::istringstream after_list(listed("after"));
    for (std::string name; std::getline(after_list, name);) {
        after.insert(name);
    }
    for (const std::string& name : left) {
        EXPECT_EQ(after.count(name), 0u) << name;
        EXPECT_TRUE(contains(log, "INFO [Cleanup] Deleted leftover temporary path /tmp/" + name))
            << name;
    }
    for (const std::string& name : kept) {
        EXPECT_EQ(after.count(name), 1u) << name;
    }
}

}  // namespace
}  // namespace velmora::testing_support
