// A run stopped the way cron and systemd stop jobs: a stop signal to its whole
// process group, at several points of an update, again and again. It removes its
// scratch directory and temporary files and ends with exactly the signal line and
// 128 + the signal: nothing the removals set off in the other threads (a failed
// unpack or copy) reaches the log or a failure report. A child it waits for
// (systemctl) is stopped along with it.

#include "hardening/device_setup.hpp"

namespace velmora::testing_support {
namespace {

using StoppedRuns = DeviceTest;

struct StopPoint {
    const char* where;
    std::string condition;  // device_signal.py options, quoted for the shell
    std::string s3_plan;    // "": no fault front
    size_t extra_files = 0;
    std::map<std::string, std::string> env;
};

const std::string LOG = "/opt/quarn-velmora/install.log";

const StopPoint STOP_POINTS[] = {
    {"while the package body stalls",
     "--text /mnt/work/s3-front.log tar.gz --delay 0.3",
     R"([{"do": "pass"}, {"do": "stall", "after": 1000, "seconds": 20}])",
     0,
     {}},
    {"while the package unpacks",
     "--glob '/tmp/velmora-installer-tmp.velmora.package.*/f1000'",
     "",
     3000,
     {}},
    // The stop removes the scratch directory's 3000 files while the copy reads them.
    {"as the copy begins", "--text " + LOG + " '[Unpack] Unpacked tarball'", "", 3000, {}},
    {"inside the copy of data.bin",
     "--glob '/opt/quarn-velmora/velmora-installer-tmp.velmora.stage.*/data.bin'",
     "",
     0,
     {}},
    // systemctl hangs (tests/hardening/fakes): it must end with the installer's group.
    {"while systemctl runs",
     "--text /mnt/work/systemctl.calls daemon-reload",
     "",
     0,
     {{"DEVICE_FAKES", "/mnt/src/tests/hardening/fakes"}}},
    // Nothing answers the health endpoint: the run sits in the health backoff.
    {"in the health backoff", "--text " + LOG + " 'Attempt 1 failed'", "", 0, {}},
};

PackageFiles with_extra_files(PackageFiles files, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        std::string name = std::to_string(i);
        files.push_back({"f" + std::string(4 - name.size(), '0') + name, {"x"}});
    }
    return files;
}

TEST_F(StoppedRuns, CleanUpAndEndWithTheSignalsStatus) {
    const PackageFiles old_files = service_files("3.0", 1 << 20);
    const PackageFiles fresh = service_files("3.1", 8 << 20);
    const std::pair<const char*, int> signals[] = {{"TERM", 15}, {"INT", 2}, {"HUP", 1}};
    for (const StopPoint& point : STOP_POINTS) {
        for (const auto& [signal, number] : signals) {
            SCOPED_TRACE(std::string(point.where) + ", SIG" + signal);
            Device device;
            prepare_update(device, old_files, "3.1", with_extra_files(fresh, point.extra_files));
            if (!point.s3_plan.empty()) {
                device.set_s3_plan(point.s3_plan);
            }
            device.run_steps(R"sh(
start_held stopped
signal_when )sh" + std::string(signal) +
                                 R"sh( stopped --group )sh" + point.condition + R"sh(
finish_installer stopped 20
pid=$(cat /mnt/work/stopped.pid)
i=0
while group_alive "$pid" && [ "$i" -lt 60 ]; do i=$((i + 1)); sleep 0.05; done
if group_alive "$pid"; then echo alive; else echo gone; fi >/mnt/work/group
)sh",
                             point.env);

            EXPECT_EQ(device.result("stopped").status, 128 + number);
            const Lines log = device.log(INSTALL_DIR);
            const std::string stop_line =
                "ERROR [EXIT] Stopped by SIG" + std::string(signal) + "; temporary files removed.";
            EXPECT_EQ(count_starting_with(log, "ERROR [EXIT] Stopped by"), 1u);
            EXPECT_EQ(log.back(), stop_line);
            EXPECT_FALSE(any_starts_with(log, "ERROR [EXCEPTION]")) << log.back();
            EXPECT_FALSE(any_starts_with(log, "ERROR [ERROR LOGGED]"));
            EXPECT_TRUE(device.reports(INSTALL_DIR).empty()) << "failure report of a stopped run";
            EXPECT_EQ(device.work_file("group"), "gone\n") << "a child outlived the stop";
            EXPECT_EQ(device.work_file("after/tmp.list"), "");
            const std::string dir = device.after(INSTALL_DIR);
            EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
            for (size_t i = 0; i < fresh.size(); ++i) {
                const std::string now = read_text_file(dir + "/" + fresh[i].first);
                EXPECT_TRUE(now == fresh[i].second.content || now == old_files[i].second.content)
                    << fresh[i].first << " is torn";
            }
            EXPECT_TRUE(device.exists_after(CRON_ENTRY));
        }
    }
}

// A run stopped while it writes the report of a failure that came first: the
// failure's entry stays in the log, the half-written report goes with the
// temporary files, and the stop line is the last line.
TEST_F(StoppedRuns, ReportBeingWrittenIsRemoved) {
    prepare_update(device, service_files("3.0", 4096), "3.1", service_files("3.1", 4096));
    device.run_steps(R"sh(
export FAKE_SYSTEMCTL_STATUS=1 FAKE_SYSTEMCTL_FAIL_ON=enable
start_held stopped
signal_when TERM stopped --group --text /mnt/work/journalctl.calls journalctl --delay 0.3
finish_installer stopped 20
)sh",
                     {{"DEVICE_FAKES", "/mnt/src/tests/hardening/fakes-slow-journal"}});

    EXPECT_EQ(device.result("stopped").status, 128 + 15);
    const Lines log = device.log(INSTALL_DIR);
    EXPECT_TRUE(any_starts_with(log,
                                "ERROR [EXCEPTION] Install failed with exception: Command "
                                "'systemctl enable --now velmora' exited with status 1"));
    EXPECT_EQ(log.back(), "ERROR [EXIT] Stopped by SIGTERM; temporary files removed.");
    EXPECT_FALSE(any_starts_with(log, "ERROR [ERROR LOGGED]"));
    EXPECT_EQ(device.reports(INSTALL_DIR), std::vector<std::string>{}) << "half-written report";
    EXPECT_TRUE(device.exists_after(CRON_ENTRY));
}

}  // namespace
}  // namespace velmora::testing_support
