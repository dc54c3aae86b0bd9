// A unit the operator masked (its unit path links to /dev/null) stays masked and
// stopped: the run fails, saying how to unmask it, and cron tries again later.

#include "hardening/device_setup.hpp"

namespace velmora::testing_support {
namespace {

using MaskedUnits = DeviceTest;

const std::string UPDATER_DIR = "/opt/velmora-updater";

// Publishes version 1.1 of a second target in the same bucket and gives it a cron entry, but puts
// no installed files of it on the device. The version object and the number in the package's key
// have to agree.
void prepare_updater(Device& device) {
    device.put_file("/etc/cron.d/install-velmora-updater-cron", "* * * * * root x\n");
    device.put_object("velmora-updater/velmora-updater.version", "1.1\n");
    device.put_package("velmora-updater/velmora-updater-1.1.tar.gz",
                       PackageFiles{{"velmora-updater", {"#!/bin/sh\n", 0755}},
                                    {"velmora-updater.service", {"[Service]\n"}},
                                    {"velmora-updater.timer", {"[Timer]\n"}},
                                    {"velmora-updater.version", {"1.1\n"}}});
}

TEST_F(MaskedUnits, RunFailsAndLeavesTheMaskAndDevNullAlone) {
    struct Case {
        const char* what;
        std::string target;
        std::string unit;  // the masked one
        std::string install_dir;
        std::string cron_entry;
    };
    // The masked unit is the service in one case and a timer in the other, each with its own
    // install directory and cron entry to check.
    const Case cases[] = {
        {"service", "velmora", "velmora.service", INSTALL_DIR, CRON_ENTRY},
        {"updater's timer", "velmora-updater", "velmora-updater.timer", UPDATER_DIR,
         "/etc/cron.d/install-velmora-updater-cron"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new device for each case keeps the first case's link, log and reports out of the
        // second.
        Device device;
        prepare_update(device, service_files("3.0", 4096), "3.1", service_files("3.1", 4096));
        prepare_updater(device);
        const std::string unit_path = "/etc/systemd/system/" + c.unit;
        // The link has to exist before the run. The two stat calls around the run record the type,
        // mode, owner and device numbers of /dev/null, so a chmod through the link, say from 666
        // to 644, would show as a difference.
        device.run_steps("ln -s /dev/null " + unit_path +
                             "\n"
                             "stat -c '%F %a %u %g %t %T' /dev/null >/mnt/work/null-before\n"
                             "installer run --target=" +
                             c.target +
                             "\n"
                             "stat -c '%F %a %u %g %t %T' /dev/null >/mnt/work/null-after\n",
                         {{"HEALTH_MODE", "after-flag"}});

        EXPECT_EQ(device.result("run").status, 2);
        const std::string text = "Unit " + c.unit + " is masked (" + unit_path +
                                 " links to /dev/null); run 'systemctl unmask " + c.unit +
                                 "' to let it be installed";
        EXPECT_TRUE(contains(device.log(c.install_dir),
                             "ERROR [EXCEPTION] Install failed with exception: " + text));
        const auto reports = device.reports(c.install_dir);
        // With no report the loop below checks nothing, so this count is what catches a missing
        // one.
        EXPECT_EQ(reports.size(), 1u);
        for (const std::string& report : reports) {
            EXPECT_NE(report.find("Reason: " + text + "\n"), std::string::npos) << report;
        }
        // read_symlink reads the link itself and throws if a regular file has taken its place,
        // which also fails the test.
        EXPECT_EQ(std::filesystem::read_symlink(device.after(unit_path)), "/dev/null");
        EXPECT_EQ(device.work_file("null-after"), device.work_file("null-before"));
        // Empty also rules out a daemon-reload.
        EXPECT_EQ(device.work_file("systemctl.calls"), "") << "nothing is enabled or started";
        EXPECT_TRUE(device.exists_after(c.cron_entry));
    }
}

}  // namespace
}  // namespace velmora::testing_support
