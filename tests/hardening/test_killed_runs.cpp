// A run killed outright (SIGKILL, or power lost) at several points of an update:
// every file is then either the old or the new one, and the next run finishes
// the work, installing again even where the killed run had copied every file.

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
    {"inside the copy of data.bin", "--glob '/opt/quarn-velmora/.data.bin.[A-Za-z0-9]*'", true,
     false},
    // The service does not answer: the run sits in the health backoff, with the
    // version file of 3.1 in place.
    {"in the health backoff", "--text /mnt/work/systemctl.calls '[enable]' --delay 0.5", false,
     true},
};

TEST_F(KilledRuns, NextRunFinishesWithEveryFileWhole) {
    const PackageFiles old_files = service_files("3.0", 1 << 20);
    const PackageFiles fresh = service_files("3.1", 8 << 20);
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

}  // namespace
}  // namespace velmora::testing_support
