// A version counts as installed only once the run that laid it down reached its
// end: a run that failed or was killed after the package's files (the version
// file among them) were copied leaves the next run to activate them again.

#include "hardening/device_setup.hpp"

namespace velmora::testing_support {
namespace {

using UnfinishedInstalls = DeviceTest;

const std::string SUCCESS =
    "INFO [SUCCESS] velmora install/update to version 3.1 completed successfully.";
const std::string ACTIVATING_AGAIN =
    "INFO [Version] Every file of version 3.1 is in place, but the install of version 3.1 did "
    "not complete in an earlier run (/opt/quarn-velmora/.velmora-installer.velmora.installing); "
    "activating it again without a download.";

struct FirstRun {
    const char* what;
    std::string steps;  // the first run, named "first"
    int status;
    bool installs_again;  // else the second run finds the service up to date
};

const FirstRun FIRST_RUNS[] = {
    // The service never comes up: enable touches another flag than the health endpoint's.
    {"health check after the update fails",
     "export FAKE_SYSTEMCTL_TOUCH_ON_ENABLE=/mnt/work/never\n"
     "installer first\n"
     "unset FAKE_SYSTEMCTL_TOUCH_ON_ENABLE\n",
     2, true},
    {"enable fails",
     "export FAKE_SYSTEMCTL_STATUS=1 FAKE_SYSTEMCTL_FAIL_ON=enable\n"
     "installer first\n"
     "unset FAKE_SYSTEMCTL_STATUS FAKE_SYSTEMCTL_FAIL_ON\n",
     2, true},
    // systemctl hangs (tests/hardening/fakes) and the run is killed with it.
    {"killed during daemon-reload, before activation",
     "export DEVICE_FAKES=/mnt/src/tests/hardening/fakes\n"
     "start_held first\n"
     "signal_when KILL first --group --text /mnt/work/systemctl.calls daemon-reload\n"
     "finish_installer first\n"
     "unset DEVICE_FAKES\n",
     128 + 9, true},
    // The service goes down afterwards, so the next run reaches the version gate.
    {"success", "installer first\nrm -f /mnt/work/service-started\n", 0, false},
};

TEST_F(UnfinishedInstalls, NextRunInstallsAgainUnlessTheInstallCompleted) {
    const PackageFiles fresh = service_files("3.1", 4096);
    for (const FirstRun& first : FIRST_RUNS) {
        SCOPED_TRACE(first.what);
        Device device;
        prepare_update(device, service_files("3.0", 4096), "3.1", fresh);
        device.run_steps(first.steps + "snapshot first\ninstaller second\n",
                         {{"HEALTH_MODE", "after-flag"}});

        EXPECT_EQ(device.result("first").status, first.status);
        expect_installed(device, fresh, "first");  // the version file says 3.1 already
        EXPECT_EQ(std::filesystem::exists(device.after(CRON_ENTRY, "first")), first.status != 0);

        const Lines before = log_lines(device.after(INSTALL_DIR, "first"));
        const Lines all = device.log(INSTALL_DIR);
        ASSERT_GE(all.size(), before.size());
        const Lines second(all.begin() + static_cast<long>(before.size()), all.end());
        EXPECT_EQ(device.result("second").status, 0) << device.result("second").err;
        EXPECT_FALSE(device.exists_after(CRON_ENTRY));
        if (first.installs_again) {
            // Every file was in place: the second run activates them again, without
            // fetching the package.
            EXPECT_TRUE(contains(second, ACTIVATING_AGAIN));
            EXPECT_FALSE(any_starts_with(second, "INFO [S3] Downloading tarball"));
            ASSERT_FALSE(second.empty());
            EXPECT_EQ(second.back(), SUCCESS);
        } else {
            EXPECT_EQ(second, (Lines{"INFO [System Check] System type is site-server or standalone "
                                     "(DBServer == 127.0.0.1).",
                                     "INFO [S3] Checking for latest version at "
                                     "s3://velmora-releases/velmora/velmora.version",
                                     "INFO [S3] Latest version from S3: 3.1",
                                     "INFO [Version] Local version: 3.1",
                                     "INFO [Cleanup] No /etc/cron.d/install-velmora-cron cron "
                                     "job found to remove.",
                                     "INFO [EXIT] Service already up to date. Current version: "
                                     "3.1"}));
        }
    }
}

}  // namespace
}  // namespace velmora::testing_support
