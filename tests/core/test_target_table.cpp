// A target is one row of the table: a made-up third row, with no code of its own,
// is served by every stage that reads a row.

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "activation/units.hpp"
#include "core/cli.hpp"
#include "core/log.hpp"
#include "core/targets.hpp"
#include "outcome/cron.hpp"
#include "platform/failure.hpp"
#include "platform/fs.hpp"
#include "platform/temporary_files.hpp"
#include "release/package.hpp"
#include "release/versions.hpp"
#include "support/archive_builder.hpp"
#include "support/fakes/fakes.hpp"
#include "support/host_on.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using namespace velmora::testing_support;
namespace fs = std::filesystem;

// Gives each test its own temporary tree, fake commands and a table of the two real rows plus a
// probe row, whose paths all lie inside that tree.
class ThirdTarget : public testing::Test {
  protected:
    // TMPDIR already names scratch_root by now, as the guard member is built before SetUp runs,
    // but the directory itself has yet to be made.
    void SetUp() override {
        put_fakes_on_path();
        fs::create_directories(scratch_root);
    }
    // Runs before the members are destroyed, so the log file is closed while its directory still
    // exists.
    void TearDown() override { close_install_log(); }

    // Names in TMPDIR while a transfer from an unreachable peer waits to try again.
    platform::s3::S3Client unreachable_client(std::vector<std::string>& seen) const {
        // Two attempts leave one wait between them, and that is when the sleep hook looks into the
        // directory, while the temporary files are still there. The hook keeps a reference to
        // `seen` and a pointer to the fixture, so both must outlive the client.
        platform::s3::S3Client client;
        client.settings.credentials = {"AKIDEXAMPLE", "secret"};
        client.settings.endpoint = "http://127.0.0.1:1";
        client.settings.path_style = true;
        client.settings.max_attempts = 2;
        client.sleep = [this, &seen](double) {
            for (const std::string& name : platform::list_directory(scratch_root)) {
                seen.push_back(name);
            }
        };
        return client;
    }

    // Declared first because the members below build their paths from it; being destroyed last, it
    // also outlives them.
    TempDir tmp;
    std::string scratch_root = tmp / "tmp";
    const Host host = host_on(tmp.path());
    const std::string& unit_dir = host.unit_dir;
    EnvVarGuard tmpdir{"TMPDIR", scratch_root};
    // The fake systemctl writes its calls to this file, which the tests compare as a whole.
    EnvVarGuard systemctl_calls{"FAKE_SYSTEMCTL_ARGS_FILE", tmp / "systemctl.calls"};
    // local_path ends in a slash because file names are appended to it directly, as in
    // probe.local_path + "velmora-probe".
    const TargetTable table = {
        TARGETS[0],
        TARGETS[1],
        Target{
            .name = "velmora-probe",
            .log_dir = tmp / "log/velmora-probe",
            .s3_version_key = "velmora-probe/velmora-probe.version",
            .s3_tarball_fmt = "velmora-probe/velmora-probe-{}.tar.gz",
            .local_path = tmp / "opt/velmora-probe/",
            .service_file = "velmora-probe.service",
            .health_url = std::nullopt,
            .system_check = false,
            .timer_file = "velmora-probe.timer",
        },
    };
    // Refers to the row inside the table, not to a copy, so that the address returned by
    // choose_target can be compared with it.
    const Target& probe = table[2];
};

TEST_F(ThirdTarget, EveryStageFollowsTheRow) {
    // The blank and the capitals are dropped before the lookup, so " Velmora-Probe" finds the row
    // named "velmora-probe".
    const TargetChoice choice = choose_target(table, {"--target= Velmora-Probe"});
    ASSERT_EQ(choice.target, &probe);
    EXPECT_EQ(choose_target(table, {}).target, &table[0]);

    setup_install_log(probe);
    ASSERT_TRUE(fs::exists(probe.log_dir + "/install.log"));

    // The executable is the file named after the target.
    const std::string scratch = tmp / "scratch";
    fs::create_directories(scratch);
    // The extra file "velmora" bears the name of another row's target. It must end up with mode
    // 0644, while the file named after this row gets 0755.
    write_tar(scratch + "/package-1.0.0.tar.gz", {{"velmora-probe", "#!/bin/sh\n"},
                                                  {"velmora", "not this one"},
                                                  {"velmora-probe.service", "[Service]\n"},
                                                  {"velmora-probe.timer", "[Timer]\n"},
                                                  {"velmora-probe.version", "1.0.0\n"}});
    unpack_and_copy_package(scratch + "/package-1.0.0.tar.gz", scratch, probe, "1.0.0");
    EXPECT_EQ(mode_of(probe.local_path + "velmora-probe"), 0755u);
    EXPECT_EQ(mode_of(probe.local_path + "velmora"), 0644u);
    // The file holds "1.0.0" and a newline; the version read back has no newline.
    EXPECT_EQ(get_local_version(local_version_file(probe)), "1.0.0");

    // The row has a timer: it is deployed and enabled in place of the service.
    deploy_unit_files(probe, host);
    systemd_reload_and_enable(probe, host);
    EXPECT_EQ(read_text_file(unit_dir + "/velmora-probe.service"), "[Service]\n");
    EXPECT_EQ(read_text_file(unit_dir + "/velmora-probe.timer"), "[Timer]\n");
    // Comparing the whole file also shows that the reload comes before the enabling, and that the
    // service itself is not enabled when a timer exists.
    EXPECT_EQ(read_text_file(tmp / "systemctl.calls"),
              "systemctl [daemon-reload]\nsystemctl [enable] [--now] [velmora-probe.timer]\n");

    const std::string& cron_dir = host.cron_dir;
    // Two entries whose names differ only by "-probe", to show that removal matches the full
    // target name and leaves the other target's job alone.
    write_text_file(cron_dir + "/install-velmora-probe-cron", "* * * * * root true\n");
    write_text_file(cron_dir + "/install-velmora-cron", "* * * * * root true\n");
    remove_cron_job(probe.name, host);
    EXPECT_FALSE(fs::exists(cron_dir + "/install-velmora-probe-cron"));
    EXPECT_TRUE(fs::exists(cron_dir + "/install-velmora-cron"));

    const std::vector<std::string> lines = log_lines(probe.log_dir);
    for (const std::string& line :
         {"INFO [Unpack] Set executable permission on " + probe.local_path + "velmora-probe",
          std::string("INFO [Systemd] Enabled and started timer 'velmora-probe.timer'.")}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }
}

TEST_F(ThirdTarget, WithoutATimerTheServiceIsDeployedAndEnabledAlone) {
    // A copy is changed, as the table's own row is const. The timer file is still written to the
    // install directory below, so it is the row, not the directory's contents, that keeps the
    // timer from being deployed.
    Target plain = probe;
    plain.timer_file = std::nullopt;
    fs::create_directories(plain.local_path);
    write_text_file(plain.local_path + "velmora-probe.service", "[Service]\n");
    write_text_file(plain.local_path + "velmora-probe.timer", "[Timer]\n");
    setup_install_log(plain);

    deploy_unit_files(plain, host);
    systemd_reload_and_enable(plain, host);
    EXPECT_TRUE(fs::exists(unit_dir + "/velmora-probe.service"));
    EXPECT_FALSE(fs::exists(unit_dir + "/velmora-probe.timer"));
    // The service is enabled by its bare name, without the ".service" ending, whereas a timer is
    // named with its ending.
    EXPECT_EQ(read_text_file(tmp / "systemctl.calls"),
              "systemctl [daemon-reload]\nsystemctl [enable] [--now] [velmora-probe]\n");
    EXPECT_EQ(log_lines(plain.log_dir).back(),
              "INFO [Systemd] Enabled and started 'velmora-probe' service.");
}

// The version download and the package's scratch directory carry the target's name,
// so that the leftover sweep of this target's runs finds them and no other's.
TEST_F(ThirdTarget, TemporaryFilesCarryTheTargetsName) {
    setup_install_log(probe);
    std::vector<std::string> seen;
    // The version lookup takes a function that makes the client, the package download takes the
    // client itself. Both run out of attempts and throw, and both add to the same `seen`.
    EXPECT_THROW(
        get_latest_version_from_s3("releases", probe, [&] { return unreachable_client(seen); }),
        Failure);
    EXPECT_THROW(download_and_unpack_tarball("releases", probe, "1.0.0", unreachable_client(seen)),
                 Failure);
    const std::string prefix = platform::temporary_prefix("velmora-probe");
    // rfind with position 0 can match only at the start of the name, so this counts names that
    // begin with `start`.
    const auto starts_with = [&](const std::string& start) {
        return std::count_if(seen.begin(), seen.end(),
                             [&](const std::string& name) { return name.rfind(start, 0) == 0; });
    };
    // The partial download lies beside the version file, under its name with a dot.
    EXPECT_EQ(starts_with(prefix) + starts_with("." + prefix), static_cast<long>(seen.size()))
        << testing::PrintToString(seen);
    // These two counts keep the sum above from holding trivially with nothing seen, and show that
    // both the version download and the package directory were observed.
    EXPECT_GE(starts_with(prefix + "version."), 1);
    EXPECT_GE(starts_with(prefix + "package."), 1);
    // The names were there during the waits; after both failures nothing may be left behind.
    EXPECT_TRUE(platform::list_directory(scratch_root).empty());
}

}  // namespace
}  // namespace velmora
