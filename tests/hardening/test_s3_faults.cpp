// Whole updates through a faulty S3 link (s3_fault_front.py between installer and
// peer): passing faults are retried away, lasting ones fail the run with a report
// that names them and leave the installed files and /tmp as they were.

#include "hardening/device_setup.hpp"

namespace velmora::testing_support {
namespace {

using S3Faults = DeviceTest;

const std::string UNAVAILABLE =
    R"({"do": "error", "status": 503, "code": "SlowDown", "message": "Please reduce your request rate."})";
const std::string CUT = R"({"do": "cut", "after": 1000})";
const std::string PASS = R"({"do": "pass"})";

struct Case {
    const char* what;
    std::vector<std::string> plan;  // one action per request: version object, then package
    std::string failure;            // in the report; "": the update succeeds
};

const Case CASES[] = {
    {"503 twice for each object",
     {UNAVAILABLE, UNAVAILABLE, PASS, UNAVAILABLE, UNAVAILABLE, PASS},
     ""},
    {"503 always for the version object",
     {UNAVAILABLE, UNAVAILABLE, UNAVAILABLE},
     "GetObject s3://velmora-releases/velmora/velmora.version: 503 SlowDown"},
    {"503 always for the package",
     {PASS, UNAVAILABLE, UNAVAILABLE, UNAVAILABLE},
     "GetObject s3://velmora-releases/velmora/velmora-3.1.tar.gz: 503 SlowDown"},
    {"connection cut in the package body on every attempt",
     {PASS, CUT, CUT, CUT},
     "GetObject s3://velmora-releases/velmora/velmora-3.1.tar.gz"},
};

std::string json_list(const std::vector<std::string>& items) {
    std::string list = "[";
    for (const std::string& item : items) {
        list += (list.size() > 1 ? ", " : "") + item;
    }
    return list + "]";
}

TEST_F(S3Faults, PassingFaultsAreRetriedLastingOnesFailTheRunCleanly) {
    const PackageFiles old_files = service_files("3.0", 4096);
    const PackageFiles fresh = service_files("3.1", 64 << 10);
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.what);
        Device device;
        prepare_update(device, old_files, "3.1", fresh);
        device.set_s3_plan(json_list(c.plan));
        const RunResult r = device.run({}, {{"HEALTH_MODE", "after-flag"}});

        const bool succeeds = c.failure.empty();
        EXPECT_EQ(r.status, succeeds ? 0 : 2) << r.err;
        EXPECT_EQ(device.s3_front_requests().size(), c.plan.size());
        EXPECT_EQ(device.work_file("after/tmp.list"), "");
        EXPECT_EQ(temporaries(device.after(INSTALL_DIR)), std::vector<std::string>{});
        EXPECT_EQ(device.exists_after(CRON_ENTRY), !succeeds);
        if (succeeds) {
            expect_installed(device, fresh);
            continue;
        }
        expect_installed(device, old_files);
        const auto reports = device.reports(INSTALL_DIR);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_NE(reports[0].find("\nReason: " + c.failure), std::string::npos) << reports[0];
    }
}

// The settings a fleet's cron entry gives its runs: a start spread, and the
// adaptive retry mode, whose rate limit adds its wait after a 503 SlowDown.
TEST_F(S3Faults, FleetSettingsFromTheEnvironmentSpreadTheStartAndPaceRetries) {
    const PackageFiles fresh = service_files("3.1", 64 << 10);
    Device device;
    prepare_update(device, service_files("3.0", 4096), "3.1", fresh);
    device.set_s3_plan(json_list({UNAVAILABLE, PASS, PASS}));
    const RunResult r = device.run({}, {{"HEALTH_MODE", "after-flag"},
                                        {"VELMORA_START_SPREAD", "2"},
                                        {"AWS_RETRY_MODE", "adaptive"}});

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(device.s3_front_requests().size(), 3u);
    expect_installed(device, fresh);
    EXPECT_FALSE(device.exists_after(CRON_ENTRY));
    const Lines log = device.log(INSTALL_DIR);
    EXPECT_TRUE(any_starts_with(log, "INFO [Start] Waiting ")) << log.size();
    EXPECT_TRUE(any_starts_with(
        log,
        "WARNING [S3] GetObject s3://velmora-releases/velmora/velmora.version failed on "
        "attempt 1 of 3 (503 SlowDown: Please reduce your request rate.); retrying in "));
}

}  // namespace
}  // namespace velmora::testing_support
