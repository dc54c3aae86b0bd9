// Runs that overlap on one device: cron starts a run while an earlier one is
// still at work. Only one may install; the others leave everything as it is.

#include "hardening/device_setup.hpp"

namespace velmora::testing_support {
namespace {

using OverlappingRuns = DeviceTest;

TEST_F(OverlappingRuns, OnlyOneRunInstallsAndTheOthersEndAtOnce) {
    const PackageFiles fresh = service_files("3.1", 4096);
    prepare_update(device, service_files("3.0", 4096), "3.1", fresh);
    // Nothing answers the health endpoint until the steps start it, so the
    // installing run waits in the health backoff, holding the lock, until then.
    device.run_steps(R"sh(
start_installer a
start_installer b
i=0
while running "$(cat /mnt/work/a.pid)" && running "$(cat /mnt/work/b.pid)"; do
    i=$((i + 1)); [ "$i" -lt 600 ] || exit 99; sleep 0.05
done
wait_for /opt/quarn-velmora/install.log "WARNING [Health Check] Attempt 1 failed"
installer c
ls /etc/cron.d >/mnt/work/cron-while-waiting
/usr/bin/python3 /mnt/src/tests/support/device_health_server.py 53411 ok /dev/null &
pids="$pids $!"
finish_installer a
finish_installer b
)sh",
                     {});

    for (const char* run : {"a", "b", "c"}) {
        EXPECT_EQ(device.result(run).status, 0) << run << ": " << device.result(run).err;
    }
    const Lines log = device.log(INSTALL_DIR);
    EXPECT_EQ(count_starting_with(log,
                                  "INFO [EXIT] Another install run for velmora is in "
                                  "progress. Exiting."),
              2u);
    EXPECT_EQ(count_starting_with(log, "INFO [SUCCESS] velmora install/update to version 3.1"), 1u);
    EXPECT_EQ(count_starting_with(log, "INFO [S3] Checking for latest version"), 1u);
    EXPECT_EQ(device.work_file("systemctl.calls"),
              "systemctl [daemon-reload]\nsystemctl [enable] [--now] [velmora]\n");
    // The runs that gave way left the cron entry; the installing run removed it.
    EXPECT_EQ(device.work_file("cron-while-waiting"), "install-velmora-cron\n");
    EXPECT_FALSE(device.exists_after(CRON_ENTRY));
    expect_installed(device, fresh);
}

}  // namespace
}  // namespace velmora::testing_support
