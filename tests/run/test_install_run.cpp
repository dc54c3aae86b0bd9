// Whole runs of the built installer on a throwaway "device": private mount and
// network namespaces with tmpfs over the fixed paths, a local S3 peer, a health
// endpoint on the private loopback, and fake systemctl/journalctl first on PATH.

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "support/device.hpp"

namespace velmora {
namespace {

using namespace velmora::testing_support;

using InstallRun = DeviceTest;

// The name is printed in lower case although it was given as "Bogus". With no target there is no
// install directory to log to, so the message goes to standard output and neither directory is
// created.
TEST_F(InstallRun, UnknownTargetPrintsItAndWritesNoLog) {
    const RunResult r = device.run({"--target=Bogus"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Unknown target: bogus\n");
    EXPECT_FALSE(device.exists_after("/opt/quarn-velmora"));
    EXPECT_FALSE(device.exists_after("/opt/velmora-updater"));
}

TEST_F(InstallRun, LogThatCannotBeOpenedEndsBeforeAnyStage) {
    // Putting a file below install.log makes install.log a directory, which cannot be opened as a
    // log.
    device.put_file("/opt/quarn-velmora/install.log/x", "");
    device.put_file("/etc/cron.d/install-velmora-cron", "cron\n");
    const RunResult r = device.run({});
    // Status 3 sets this apart from an install that failed and could be reported, which ends with
    // 2. Without a log the only trace is on standard error.
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("Cannot set up the install log"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("/opt/quarn-velmora/install.log"), std::string::npos) << r.err;
    EXPECT_TRUE(device.reports("/opt/quarn-velmora").empty());
    EXPECT_TRUE(device.exists_after("/etc/cron.d/install-velmora-cron"));
    // An empty request log shows that the run ended before it asked the bucket for anything.
    EXPECT_EQ(device.work_file("s3-requests.log"), "");
}

TEST_F(InstallRun, IneligibleDeviceKeepsItsCronEntryAndSkipsTheBucket) {
    device.put_device_config("10.0.0.5");
    device.put_file("/etc/cron.d/install-velmora-cron", "cron\n");
    device.put_object("velmora/velmora.version", "2.0\n");
    // The endpoint would answer as healthy. The exact log below has no health line, so eligibility
    // is decided first.
    const RunResult r = device.run({}, {{"HEALTH_MODE", "ok"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(device.log("/opt/quarn-velmora"),
              (Lines{"INFO [System Check] System type is NOT eligible (DBServer = 10.0.0.5).",
                     "INFO [EXIT] Device type not eligible for install. Exiting."}));
    // An ineligible device is a normal end with status 0, but not a finished install, so the entry
    // stays.
    EXPECT_TRUE(device.exists_after("/etc/cron.d/install-velmora-cron"));
    EXPECT_EQ(device.work_file("s3-requests.log"), "");
    EXPECT_EQ(device.work_file("systemctl.calls"), "");
}

TEST_F(InstallRun, HealthyServiceRemovesItsCronEntryAndSkipsTheBucket) {
    device.put_device_config();
    device.put_file("/etc/cron.d/install-velmora-cron", "cron\n");
    // The entry of the other target is there to show that the cleanup takes only the entry of the
    // target being run.
    device.put_file("/etc/cron.d/install-velmora-updater-cron", "cron\n");
    // The bucket is left empty: a run that went past the health check would fail on the missing
    // version object instead of ending with 0.
    const RunResult r = device.run({}, {{"HEALTH_MODE", "ok"}});
    EXPECT_EQ(r.status, 0);
    const Lines log = device.log("/opt/quarn-velmora");
    EXPECT_TRUE(contains(log, "INFO [Health Check] Velmora is already running and healthy."));
    EXPECT_TRUE(contains(log,
                         "INFO [Cleanup] Removed velmora cron job "
                         "(/etc/cron.d/install-velmora-cron)."));
    EXPECT_EQ(log.back(), "INFO [EXIT] Velmora already running and healthy. Exiting.");
    EXPECT_FALSE(device.exists_after("/etc/cron.d/install-velmora-cron"));
    EXPECT_TRUE(device.exists_after("/etc/cron.d/install-velmora-updater-cron"));
    EXPECT_EQ(device.work_file("s3-requests.log"), "");
}

TEST_F(InstallRun, EqualVersionsEndUpToDateWithoutDownloading) {
    // Written without a newline, while the object below has one; the two are equal only after
    // trimming.
    device.put_file("/opt/velmora-updater/velmora-updater.version", "1.4.2");
    device.put_file("/etc/cron.d/install-velmora-updater-cron", "cron\n");
    device.put_object("velmora-updater/velmora-updater.version", "1.4.2\n");
    // No device configuration is laid out, yet the run gets as far as comparing versions, so this
    // target does not depend on one.
    const RunResult r = device.run({"--target=velmora-updater"});
    EXPECT_EQ(r.status, 0);
    const Lines log = device.log("/opt/velmora-updater");
    EXPECT_TRUE(contains(log, "INFO [Version] Local version: 1.4.2"));
    EXPECT_EQ(log.back(), "INFO [EXIT] Service already up to date. Current version: 1.4.2");
    // Being up to date counts as done, so the entry goes just as it does after a completed
    // install.
    EXPECT_FALSE(device.exists_after("/etc/cron.d/install-velmora-updater-cron"));
    EXPECT_NE(device.work_file("s3-requests.log").find("velmora-updater.version"),
              std::string::npos);
    // The version object was requested and the package was not; both checks are needed, since an
    // empty log would satisfy this one alone.
    EXPECT_EQ(device.work_file("s3-requests.log").find(".tar.gz"), std::string::npos);
    EXPECT_EQ(device.work_file("systemctl.calls"), "");
}

// The bucket is empty, so the first request fails. The same failure has to show up in three
// places: the log line of the fetch, the line of the handler that ends the run, and the report
// file.
TEST_F(InstallRun, MissingVersionObjectFailsWithAReport) {
    device.put_device_config();
    device.put_file("/etc/cron.d/install-velmora-cron", "cron\n");
    const RunResult r = device.run({});
    EXPECT_EQ(r.status, 2);
    const Lines log = device.log("/opt/quarn-velmora");
    EXPECT_TRUE(any_starts_with(log, "ERROR [S3] Failed to fetch latest version: "));
    EXPECT_TRUE(any_starts_with(log, "ERROR [EXCEPTION] Install failed with exception: "));
    EXPECT_TRUE(any_starts_with(log,
                                "ERROR [ERROR LOGGED] Install error logged to "
                                "/opt/quarn-velmora/install_error-"));
    const auto reports = device.reports("/opt/quarn-velmora");
    // Must stop the test when the count is wrong, because the next lines index into the list.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("\nReason: "), std::string::npos);
    EXPECT_NE(reports[0].find("NoSuchKey"), std::string::npos) << reports[0];
    // A failed run leaves the cron entry alone; it is removed only when the service is found
    // healthy or current, or the install completes.
    EXPECT_TRUE(device.exists_after("/etc/cron.d/install-velmora-cron"));
}

TEST_F(InstallRun, ReportThatCannotBeWrittenEndsWithoutAHandler) {
    // /opt holds room for its root, the install directory and install.log only.
    device.put_file("/etc/cron.d/install-velmora-updater-cron", "cron\n");
    // Two things go wrong in turn. The missing version object fails the install, and then the
    // report finds no inode left. The log can still grow because its file already exists.
    const RunResult r = device.run({"--target=velmora-updater"}, {{"OPT_INODES", "3"}});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("Cannot write the failure report"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    const Lines log = device.log("/opt/velmora-updater");
    EXPECT_TRUE(any_starts_with(log, "ERROR [EXCEPTION] Install failed with exception: "));
    // The line that announces a report must be absent, since no report was written.
    EXPECT_FALSE(any_starts_with(log, "ERROR [ERROR LOGGED]"));
    EXPECT_TRUE(device.exists_after("/etc/cron.d/install-velmora-updater-cron"));
}

// The modes in the archive differ on purpose. The install test below expects 0644 for both unit
// files and 0755 for the program, so those modes cannot have come from the package.
const std::map<std::string, PackageFile> UPDATER_PACKAGE = {
    {"velmora-updater", {"#!/bin/sh\n", 0644}},
    {"velmora-updater.service", {"[Service]\n", 0600}},
    {"velmora-updater.timer", {"[Timer]\n", 0640}},
    {"velmora-updater.version", {"2.0\n", 0644}},
};

// The package itself is good, so the run gets through download and unpacking and fails at the
// first systemctl call.
TEST_F(InstallRun, FailingSystemctlFailsWithAReportBeforeTheHealthGate) {
    device.put_file("/etc/cron.d/install-velmora-updater-cron", "cron\n");
    device.put_object("velmora-updater/velmora-updater.version", "2.0\n");
    device.put_package("velmora-updater/velmora-updater-2.0.tar.gz", UPDATER_PACKAGE);
    const RunResult r = device.run({"--target=velmora-updater"}, {{"FAKE_SYSTEMCTL_STATUS", "1"}});
    EXPECT_EQ(r.status, 2);
    // The same text is looked for in the log and in the report, which ties both to one cause.
    const std::string failure = "Command 'systemctl daemon-reload' exited with status 1";
    const Lines log = device.log("/opt/velmora-updater");
    EXPECT_TRUE(
        any_starts_with(log, "ERROR [EXCEPTION] Install failed with exception: " + failure));
    EXPECT_FALSE(any_starts_with(log, "INFO [Systemd] Enabled"));
    EXPECT_FALSE(any_starts_with(log, "ERROR [Health Check]"));
    // A single call: after the failed reload the timer is not enabled.
    EXPECT_EQ(device.work_file("systemctl.calls"), "systemctl [daemon-reload]\n");
    const auto reports = device.reports("/opt/velmora-updater");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("\nReason: " + failure + "\n\n--- journalctl output ---\n"),
              std::string::npos)
        << reports[0];
    // The brackets mark single arguments, so "5 min ago" was passed as one argument and not as
    // three.
    EXPECT_EQ(device.work_file("journalctl.calls"),
              "journalctl [-u] [velmora-updater] [--since] [5 min ago]\n");
    EXPECT_TRUE(device.exists_after("/etc/cron.d/install-velmora-updater-cron"));
}

// The full path of a successful install, with the other target's cron entry present as a witness
// that it is not touched.
TEST_F(InstallRun, UpdaterInstallEnablesItsTimer) {
    device.put_file("/etc/cron.d/install-velmora-updater-cron", "cron\n");
    device.put_file("/etc/cron.d/install-velmora-cron", "cron\n");
    device.put_object("velmora-updater/velmora-updater.version", "2.0\n");
    device.put_package("velmora-updater/velmora-updater-2.0.tar.gz", UPDATER_PACKAGE);
    const RunResult r = device.run({"--target=velmora-updater"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The order matters: systemd has to reload its units before it can enable one that has just
    // been written.
    EXPECT_EQ(device.work_file("systemctl.calls"),
              "systemctl [daemon-reload]\nsystemctl [enable] [--now] [velmora-updater.timer]\n");
    // systemctl's own output passes through to the installer's standard output.
    EXPECT_EQ(r.out,
              "fake systemctl daemon-reload\nfake systemctl enable --now velmora-updater.timer\n");
    const Lines log = device.log("/opt/velmora-updater");
    EXPECT_TRUE(contains(log, "INFO [Systemd] Enabled and started timer 'velmora-updater.timer'."));
    EXPECT_EQ(
        log.back(),
        "INFO [SUCCESS] velmora-updater install/update to version 2.0 completed successfully.");
    EXPECT_EQ(mode_of(device.after("/etc/systemd/system/velmora-updater.service")), 0644u);
    EXPECT_EQ(mode_of(device.after("/etc/systemd/system/velmora-updater.timer")), 0644u);
    EXPECT_EQ(mode_of(device.after("/opt/velmora-updater/velmora-updater")), 0755u);
    // The downloaded archive stays in the install directory under a name that carries its version.
    EXPECT_TRUE(device.exists_after("/opt/velmora-updater/package-2.0.tar.gz"));
    EXPECT_FALSE(device.exists_after("/etc/cron.d/install-velmora-updater-cron"));
    EXPECT_TRUE(device.exists_after("/etc/cron.d/install-velmora-cron"));
    EXPECT_FALSE(device.exists_after("/opt/quarn-velmora"));
    EXPECT_EQ(device.work_file("after/tmp.list"), "");  // scratch and temporary files are gone
}

// The version file inside says 3.1 like the object in the bucket and the name of the archive, so
// all three agree on what is installed.
const std::map<std::string, PackageFile> SERVICE_PACKAGE = {
    {"velmora", {"#!/bin/sh\n", 0644}},
    {"velmora.service", {"[Service]\n", 0644}},
    {"velmora.version", {"3.1\n", 0644}},
};

TEST_F(InstallRun, FirstServiceInstallComesUpHealthy) {
    device.put_device_config();
    device.put_file("/etc/cron.d/install-velmora-cron", "cron\n");
    device.put_object("velmora/velmora.version", "3.1\n");
    device.put_package("velmora/velmora-3.1.tar.gz", SERVICE_PACKAGE);
    // The endpoint answers 503 until the fake systemctl has enabled the service.
    const RunResult r = device.run({}, {{"HEALTH_MODE", "after-flag"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(device.work_file("systemctl.calls"),
              "systemctl [daemon-reload]\nsystemctl [enable] [--now] [velmora]\n");
    const Lines log = device.log("/opt/quarn-velmora");
    // Nothing was installed before, and a missing version file is the normal start of a first
    // install, not an error.
    EXPECT_TRUE(contains(log, "INFO [Version] No local version file found."));
    EXPECT_TRUE(contains(log, "INFO [Health Check] Health check passed after restart."));
    EXPECT_EQ(log.back(),
              "INFO [SUCCESS] velmora install/update to version 3.1 completed successfully.");
    EXPECT_EQ(read_text_file(device.after("/etc/systemd/system/velmora.service")), "[Service]\n");
    // The entry goes only now that the health check has passed; the test below shows it kept when
    // the check fails.
    EXPECT_FALSE(device.exists_after("/etc/cron.d/install-velmora-cron"));
    EXPECT_TRUE(device.reports("/opt/quarn-velmora").empty());
}

TEST_F(InstallRun, UnhealthyServiceAfterUpdateFailsWithAReport) {
    // Five refused health attempts with their pauses: this run takes about 45 seconds.
    device.put_device_config();
    device.put_file("/etc/cron.d/install-velmora-cron", "cron\n");
    // An older installed version makes this an update, where the test above was a first install.
    device.put_file("/opt/quarn-velmora/velmora.version", "3.0\n");
    device.put_object("velmora/velmora.version", "3.1\n");
    device.put_package("velmora/velmora-3.1.tar.gz", SERVICE_PACKAGE);
    // No health mode is set, so the attempts are refused. The journal text ends in \r\n to show
    // what the report makes of it.
    const RunResult r =
        device.run({}, {{"FAKE_JOURNALCTL_STDOUT", "Dec 15 velmora[1]: crashed\r\n"}});
    EXPECT_EQ(r.status, 2);
    const Lines log = device.log("/opt/quarn-velmora");
    EXPECT_TRUE(any_starts_with(log, "WARNING [Health Check] Attempt 5 failed: "));
    EXPECT_TRUE(contains(log, "ERROR [Health Check] FAILED after retries."));
    // The files are installed and activated at this point, but the outcome is still a failure with
    // status 2, because the service never answered.
    EXPECT_EQ(log.back(), "ERROR [FAILURE] Health check after update failed. See error log.");
    const auto reports = device.reports("/opt/quarn-velmora");
    ASSERT_EQ(reports.size(), 1u);
    // The journal line ends in a plain \n here: the carriage return does not reach the report.
    EXPECT_NE(reports[0].find("\nReason: Health check failed after update.\n\n"
                              "--- journalctl output ---\nDec 15 velmora[1]: crashed\n"),
              std::string::npos)
        << reports[0];
    EXPECT_TRUE(device.exists_after("/etc/cron.d/install-velmora-cron"));
}

}  // namespace
}  // namespace velmora
