// The S3 secret key and session token never reach the install log, a failure
// report, standard output or standard error, on any failure path.

#include <filesystem>

#include "hardening/device_setup.hpp"

namespace velmora::testing_support {
namespace {

using Secrets = DeviceTest;

const std::string SECRET_KEY = "hardening-Secret+Key/4f1c0d2e9b";
const std::string SESSION_TOKEN = "hardening-Session+Token/9a8e7d6c5b";

// Files in `dir` (recursively) that contain the key or the token.
std::vector<std::string> leaks_in(const std::string& dir) {
    std::vector<std::string> leaking;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        const std::string text = read_text_file(entry.path());
        if (text.find(SECRET_KEY) != std::string::npos ||
            text.find(SESSION_TOKEN) != std::string::npos) {
            leaking.push_back(entry.path());
        }
    }
    return leaking;
}

TEST_F(Secrets, NoFailurePathWritesThem) {
    // The service's update fails its health check (nothing answers, about 45
    // seconds); meanwhile the updater fails on S3: a missing version object, a
    // denied one, and a package whose connection is cut on every attempt.
    prepare_update(device, service_files("3.0", 4096), "3.1", service_files("3.1", 4096));
    device.put_package("velmora-updater/velmora-updater-2.0.tar.gz",
                       PackageFiles{{"velmora-updater", {"#!/bin/sh\n", 0755}},
                                    {"velmora-updater.service", {"[Service]\n"}},
                                    {"velmora-updater.timer", {"[Timer]\n"}},
                                    {"velmora-updater.version", {"2.0\n"}}});
    device.set_s3_plan(R"([{"do": "pass"}, {"do": "pass"}, {"do": "pass"},
        {"do": "error", "status": 403, "code": "AccessDenied", "message": "Access Denied"},
        {"do": "pass"}, {"do": "cut", "after": 10}, {"do": "cut", "after": 10},
        {"do": "cut", "after": 10}])");
    device.run_steps(R"sh(
start_installer health
wait_for /opt/quarn-velmora/install.log "[Systemd] Enabled"
tr '\0' '\n' <"/proc/$(cat /mnt/work/health.pid)/environ" >/mnt/work/environ
{ grep -cxF "AWS_SECRET_ACCESS_KEY=$DEVICE_AWS_SECRET_ACCESS_KEY" /mnt/work/environ
  grep -cxF "AWS_SESSION_TOKEN=$DEVICE_AWS_SESSION_TOKEN" /mnt/work/environ; } >/mnt/work/given
installer missing --target=velmora-updater
sleep 1  # failure reports are named by the second
printf 2.0 >/mnt/work/updater.version
curl -sf -o /dev/null -X PUT --data-binary @/mnt/work/updater.version \
    "http://127.0.0.1:4569/velmora-releases/velmora-updater/velmora-updater.version"
installer denied --target=velmora-updater
sleep 1
installer cut --target=velmora-updater
finish_installer health
)sh",
                     {{"DEVICE_AWS_SECRET_ACCESS_KEY", SECRET_KEY},
                      {"DEVICE_AWS_SESSION_TOKEN", SESSION_TOKEN}});

    EXPECT_EQ(device.work_file("given"), "1\n1\n") << "the runs did not get the secrets";
    for (const char* run : {"health", "missing", "denied", "cut"}) {
        EXPECT_EQ(device.result(run).status, 2) << run;
    }
    const auto updater_reports = device.reports("/opt/velmora-updater");
    ASSERT_EQ(updater_reports.size(), 3u);
    std::string reasons;
    for (const std::string& report : updater_reports) {
        reasons += report.substr(report.find("\nReason: "));
    }
    for (const char* failure :
         {"404 NoSuchKey", "403 AccessDenied", "velmora-updater-2.0.tar.gz"}) {
        EXPECT_NE(reasons.find(failure), std::string::npos) << reasons;
    }
    EXPECT_EQ(device.reports(INSTALL_DIR).size(), 1u);
    EXPECT_EQ(device.s3_front_requests().size(), 8u);

    EXPECT_EQ(leaks_in(device.after("/opt")), std::vector<std::string>{});
    // The programs the runs started got no AWS variable, let alone a secret.
    for (const char* program : {"systemctl", "journalctl"}) {
        const std::string env = device.work_file(std::string(program) + ".calls.env");
        EXPECT_NE(env.find("PATH="), std::string::npos) << program << " was not started";
        EXPECT_EQ(env.find("AWS_"), std::string::npos) << program << ":\n" << env;
    }
    for (const char* run : {"health", "missing", "denied", "cut"}) {
        const RunResult r = device.result(run);
        EXPECT_EQ(r.out.find(SECRET_KEY), std::string::npos) << run;
        EXPECT_EQ(r.err.find(SECRET_KEY), std::string::npos) << run;
        EXPECT_EQ(r.out.find(SESSION_TOKEN), std::string::npos) << run;
        EXPECT_EQ(r.err.find(SESSION_TOKEN), std::string::npos) << run;
    }
}

}  // namespace
}  // namespace velmora::testing_support
