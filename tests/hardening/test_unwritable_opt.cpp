// Updates onto an /opt that cannot take them: a file system too small for the
// package, and read-only mounts. The run fails with a clear text (in the
// failure report, or on standard error when even the report cannot be written)
// and the installed files stay whole.

#include "hardening/device_setup.hpp"

namespace velmora::testing_support {
namespace {

using UnwritableOpt = DeviceTest;

struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string setup;  // shell steps before the run
    int status;
    std::string failure;  // in the report, else on standard error
    bool report;
    std::string logged;  // in the log's exception entry; "": no log
};

const Case CASES[] = {
    // Refused before the first copy: the room is checked against the whole package.
    {"/opt too small for the package",
     {{"OPT_SIZE", "4m"}},
     "",
     2,
     "Not enough free space on the file system of /opt/quarn-velmora/",
     true,
     "Not enough free space on the file system of /opt/quarn-velmora/"},
    // The install log stays writable through a bind mount of its own.
    {"read-only install directory",
     {},
     ": >/opt/quarn-velmora/install.log\n"
     "mkdir /mnt/rw && : >/mnt/rw/install.log\n"
     "mount --bind /opt/quarn-velmora /opt/quarn-velmora\n"
     "mount -o remount,bind,ro /opt/quarn-velmora\n"
     "mount --bind /mnt/rw/install.log /opt/quarn-velmora/install.log\n",
     3,
     "Cannot write the failure report: velmora::Failure (FileSystem): Cannot create "
     "/opt/quarn-velmora/install_error-",
     false,
     // The run lock lives in the install directory: the run stops there, before
     // the bucket is read.
     "Cannot open /opt/quarn-velmora/.velmora-installer.velmora.lock: Read-only file system"},
    {"read-only /opt",
     {},
     "mount -o remount,ro /opt\n",
     3,
     "Cannot set up the install log: velmora::Failure (FileSystem): Cannot open "
     "/opt/quarn-velmora/install.log: Read-only file system",
     false,
     ""},
};

TEST_F(UnwritableOpt, FailsClearlyAndKeepsEveryFileWhole) {
    const PackageFiles old_files = service_files("3.0", 1 << 20);
    const PackageFiles fresh = service_files("3.1", 8 << 20);
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.what);
        Device device;
        prepare_update(device, old_files, "3.1", fresh);
        device.run_steps(c.setup + "installer run\n", c.env);

        const RunResult r = device.result("run");
        EXPECT_EQ(r.status, c.status) << r.err;
        const auto reports = device.reports(INSTALL_DIR);
        expect_failure_shown(r, reports, c.report, c.failure);
        if (!c.logged.empty()) {
            const Lines log = device.log(INSTALL_DIR);
            EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& line) {
                return line.rfind("ERROR [EXCEPTION] Install failed with exception: ", 0) == 0 &&
                       line.find(c.logged) != std::string::npos;
            })) << testing::PrintToString(log);
        }
        const std::string dir = device.after(INSTALL_DIR);
        for (size_t i = 0; i < fresh.size(); ++i) {
            const std::string now = read_text_file(dir + "/" + fresh[i].first);
            EXPECT_TRUE(now == fresh[i].second.content || now == old_files[i].second.content)
                << fresh[i].first << " is torn";
        }
        EXPECT_EQ(read_text_file(dir + "/velmora.version"), "3.0\n");
        EXPECT_EQ(read_text_file(dir + "/data.bin"), old_files[1].second.content);
        EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
        EXPECT_TRUE(device.exists_after(CRON_ENTRY));
        EXPECT_EQ(device.work_file("after/tmp.list"), "");
    }
}

}  // namespace
}  // namespace velmora::testing_support
