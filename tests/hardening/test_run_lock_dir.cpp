// The run lock lives in the install directory, which only the running user may
// write: another user can neither hold every run off nor plant what the lock
// would be taken through.

#include "hardening/device_setup.hpp"

namespace velmora::testing_support {
namespace {

using RunLockDir = DeviceTest;

const std::string SUCCESS =
    "INFO [SUCCESS] velmora install/update to version 3.1 completed successfully.";

TEST_F(RunLockDir, UserHoldingTheSharedLockDirectoryDoesNotBlockTheRun) {
    prepare_update(device, service_files("3.0", 4096), "3.1", service_files("3.1", 4096));
    device.run_steps(R"sh(
setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c '
import fcntl, time
lock = open("/run/lock/velmora-installer-velmora.lock", "a")
fcntl.flock(lock, fcntl.LOCK_EX)
open("/run/lock/held", "w").close()
time.sleep(60)' </dev/null >/dev/null 2>&1 &
pids="$pids $!"
i=0
until [ -e /run/lock/held ]; do
    i=$((i + 1)); [ "$i" -lt 200 ] || exit 99; sleep 0.05
done
installer run
)sh",
                     {{"HEALTH_MODE", "after-flag"}});
    EXPECT_EQ(device.result("run").status, 0) << device.result("run").err;
    EXPECT_EQ(device.log(INSTALL_DIR).back(), SUCCESS);
}

TEST_F(RunLockDir, LockThatAnotherUserControlsIsRefused) {
    const std::string lock = INSTALL_DIR + "/.velmora-installer.velmora.lock";
    struct Case {
        const char* what;
        std::string arrange;  // shell
        std::string text;     // in the failure entry
    };
    const Case cases[] = {
        // The install directory itself is checked before the log opens (see
        // InstallDirTrust); a lock file in it that the running user did not make is
        // refused here.
        {"lock file of another user", "touch " + lock + " && chown 65534 " + lock,
         "Refusing " + lock + ": owned by uid 65534, not by the running user (uid 0)"},
        {"lock file replaced by a link", "ln -s /tmp/planted " + lock,
         "Refusing " + lock + ": it is a symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Device device;
        prepare_update(device, service_files("3.0", 4096), "3.1", service_files("3.1", 4096));
        device.run_steps(c.arrange +
                             "\ninstaller run\n"
                             "ls -A /tmp >/mnt/work/tmp-after-run\n",
                         {{"HEALTH_MODE", "after-flag"}});
        EXPECT_EQ(device.result("run").status, 2);
        EXPECT_TRUE(contains(device.log(INSTALL_DIR),
                             "ERROR [EXCEPTION] Install failed with exception: " + c.text));
        EXPECT_TRUE(device.exists_after(CRON_ENTRY));
        EXPECT_EQ(device.work_file("s3-requests.log"), "");
        EXPECT_EQ(device.work_file("tmp-after-run").find("planted"), std::string::npos);
    }
}

}  // namespace
}  // namespace velmora::testing_support
