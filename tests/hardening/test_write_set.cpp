// Updates on devices set up to tempt a run into changing what it does not own:
// its start directory, an operator's files next to the package's, another
// user's lock, a masked unit, another target's leftovers, the live log. Each
// case asserts the status class and the one thing the setup is about; the
// write-set check of every run (writeset.py, through Device) does the rest.

#include <filesystem>
#include <functional>

#include "hardening/device_setup.hpp"
#include "support/archive_builder.hpp"

namespace velmora::testing_support {
namespace {

namespace fs = std::filesystem;

// Cuts inside the package's data, after its directories have been unpacked.
const std::string CUT = R"({"do": "cut", "after": 100000})";
const std::string PASS = R"({"do": "pass"})";
const std::string IGNORE_RANGE = R"({"do": "ignore_range"})";

// A service package as `tar -C dir .` stores it: a "./" member first (here
// world-writable), then "./"-prefixed names; `extra` goes after "./".
std::string dotted_package(const std::vector<TarMember>& extra) {
    std::vector<TarMember> members = {{"./", "", MemberType::directory, 0777}};
    members.insert(members.end(), extra.begin(), extra.end());
    for (const auto& [name, file] : service_files("3.1", 256 << 10)) {
        members.push_back({"./" + name, file.content, MemberType::file, file.mode});
    }
    TempDir dir;
    write_tar(dir / "package.tar.gz", members);
    return read_text_file(dir / "package.tar.gz");
}

const std::vector<TarMember> SUBDIRECTORY = {{"./sub/", "", MemberType::directory, 0777},
                                             {"./sub/x", "x\n"}};

struct Case {
    const char* name;  // the test's name
    const char* what;
    std::function<void(Device&)> setup;
    std::string steps;  // shell steps, the run named "run" among them
    std::map<std::string, std::string> env;
    int status;
    std::function<void(const Device&)> observe;  // null: the write set is the observable
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.what;
}

const std::string RUN = "installer run\n";

void with_package(Device& device, const std::string& package, const std::string& plan = "") {
    prepare_update(device, service_files("3.0", 4096), "3.1", service_files("3.1", 4096));
    device.put_object("velmora/velmora-3.1.tar.gz", package);
    if (!plan.empty()) {
        device.set_s3_plan(plan);
    }
}

PackageFiles with_names(PackageFiles files, const std::string& prefix, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        files.push_back({prefix + std::string(4 - n.size(), '0') + n, {"x"}});
    }
    return files;
}

const std::string LOCK = "/run/lock/velmora-installer-velmora.lock";
const std::string UNIT_DIR = "/etc/systemd/system";
const std::string UNIT_TEMPORARY = ".velmora.service.velmora-installer-tmp.";
// Written to the host's own /etc during a run, and to the run's view of it.
const std::string HOST_PROBE = "/etc/velmora-installer-test.host";
const std::string VIEW_PROBE = "/etc/velmora-installer-test.view";

const Case CASES[] = {
    // The run starts in /root (0700, with sub/ and an mtime of 2020).
    {"CutDownload",
     "download cut on every attempt after the archive's directories",
     [](Device& d) {
         with_package(d, dotted_package(SUBDIRECTORY),
                      "[" + PASS + ", " + CUT + ", " + CUT + ", " + CUT + "]");
     },
     RUN,
     {},
     2,
     nullptr},
    // The resumed request is answered whole: the download starts over.
    {"RestartedDownload",
     "download cut once, then started over",
     [](Device& d) {
         with_package(d, dotted_package({}), "[" + PASS + ", " + CUT + ", " + IGNORE_RANGE + "]");
     },
     RUN,
     {{"HEALTH_MODE", "after-flag"}},
     0,
     nullptr},
    {"FifoMember",
     "a FIFO member after the archive's directories",
     [](Device& d) {
         std::vector<TarMember> extra = SUBDIRECTORY;
         extra.push_back({"./pipe", "", MemberType::fifo, 0644});
         with_package(d, dotted_package(extra));
     },
     RUN,
     {},
     2,
     nullptr},
    {"OperatorFilesInInstallDir",
     "operator files named like a copy's temporary file",
     [](Device& d) {
         prepare_update(d, service_files("3.0", 4096), "3.1", service_files("3.1", 4096));
         d.put_file(INSTALL_DIR + "/.velmora.config", "operator\n");
         d.put_file(INSTALL_DIR + "/.velmora.service.backup", "[Service]\n");
         d.put_file(INSTALL_DIR + "/.velmora.backup/velmora", "old\n");
     },
     RUN,
     {{"HEALTH_MODE", "after-flag"}},
     0,
     [](const Device& d) { EXPECT_TRUE(d.exists_after(INSTALL_DIR + "/.velmora.config")); }},
    // Scratch directory and install directory on one file system, with a hard link
    // in the package: its files are copied into a staging directory, each name its
    // own file, and the operator's look-alikes stay.
    {"ScratchOnTheInstallDirsFileSystem",
     "TMPDIR on the install directory's file system",
     [](Device& d) {
         prepare_update(d, service_files("3.0", 4096), "3.1", service_files("3.1", 4096));
         std::vector<TarMember> members = {{"linked", "same\n"},
                                           {"linked-too", "linked", MemberType::hardlink}};
         for (const auto& [name, file] : service_files("3.1", 256 << 10)) {
             members.push_back({name, file.content, MemberType::file, file.mode});
         }
         TempDir dir;
         write_tar(dir / "package.tar.gz", members);
         d.put_object("velmora/velmora-3.1.tar.gz", read_text_file(dir / "package.tar.gz"));
         d.put_file(INSTALL_DIR + "/.velmora.config", "operator\n");
         d.put_file(INSTALL_DIR + "/.velmora.service.backup", "[Service]\n");
     },
     RUN,
     {{"HEALTH_MODE", "after-flag"}, {"DEVICE_TMPDIR", "/opt/scratch"}},
     0,
     [](const Device& d) {
         expect_installed(d, service_files("3.1", 256 << 10));
         EXPECT_EQ(read_text_file(d.after(INSTALL_DIR + "/linked-too")), "same\n");
         EXPECT_TRUE(d.exists_after(INSTALL_DIR + "/.velmora.config"));
         EXPECT_TRUE(d.exists_after(INSTALL_DIR + "/.velmora.service.backup"));
     }},
    // The same with plain files only: the scratch directory itself moves into the
    // install directory and becomes the staging directory; once the run ends neither
    // it nor anything else of the run is left there or in TMPDIR, and the operator's
    // files stay.
    {"ScratchMovedIntoTheInstallDir",
     "TMPDIR on the install directory's file system, a package of plain files",
     [](Device& d) {
         prepare_update(d, service_files("3.0", 4096), "3.1", service_files("3.1", 256 << 10));
         d.put_file(INSTALL_DIR + "/.velmora.config", "operator\n");
         d.put_file(INSTALL_DIR + "/notes.txt", "operator\n");
     },
     RUN,
     {{"HEALTH_MODE", "after-flag"}, {"DEVICE_TMPDIR", "/opt/scratch"}},
     0,
     [](const Device& d) {
         expect_installed(d, service_files("3.1", 256 << 10));
         EXPECT_EQ(read_text_file(d.after(INSTALL_DIR + "/notes.txt")), "operator\n");
         EXPECT_EQ(read_text_file(d.after(INSTALL_DIR + "/.velmora.config")), "operator\n");
         for (const std::string& dir : {INSTALL_DIR, std::string("/opt/scratch")}) {
             for (const auto& entry : fs::directory_iterator(d.after(dir))) {
                 EXPECT_EQ(entry.path().filename().string().find("velmora-installer-tmp"),
                           std::string::npos)
                     << entry.path();
             }
         }
     }},
    {"LockHeldByAnotherUser",
     "another user holds a lock file in /run/lock",
     [](Device& d) {
         prepare_update(d, service_files("3.0", 4096), "3.1", service_files("3.1", 4096));
     },
     "mkdir -m 0755 /run/holder && chown 65534:65534 /run/holder\n"
     // The holder is a process group of its own, ended with it after the run.
     "setsid setpriv --reuid=65534 --regid=65534 --clear-groups flock " +
         LOCK +
         " sh -c 'echo held >/run/holder/ready; exec sleep 120' >/dev/null 2>&1 &\n"
         "holder=$!\n"
         "wait_for /run/holder/ready held 10\n" +
         RUN + "kill -KILL \"-$holder\"\n",
     {{"HEALTH_MODE", "after-flag"}},
     0,
     [](const Device& d) { expect_installed(d, service_files("3.1", 4096)); }},
    {"MaskedUnit",
     "the unit is masked",
     [](Device& d) {
         prepare_update(d, service_files("3.0", 4096), "3.1", service_files("3.1", 4096));
     },
     "ln -s /dev/null /etc/systemd/system/velmora.service\n" + RUN,
     {{"HEALTH_MODE", "after-flag"}},
     2,
     [](const Device& d) {
         const std::string unit = d.after("/etc/systemd/system/velmora.service");
         ASSERT_TRUE(fs::is_symlink(unit));
         EXPECT_EQ(fs::read_symlink(unit), "/dev/null");
     }},
    // The host changes its /etc (as a package install would) while the run goes on:
    // the run's view stays as it was, and a write to the view's /etc still shows.
    {"HostChangesItsEtc",
     "the host changes its /etc during the run",
     [](Device& d) {
         fs::remove(HOST_PROBE);
         fs::remove(VIEW_PROBE);
         prepare_update(d, service_files("3.0", 4096), "3.1", service_files("3.1", 4096));
     },
     "start_held run\n"
     "nsenter --mount=/proc/$PPID/ns/mnt sh -c ': >" +
         HOST_PROBE +
         "'\n"
         ": >/mnt/work/run.go\n"
         "finish_installer run\n"
         "writeset begin probe\n"
         ": >" +
         VIEW_PROBE +
         "\n"
         "writeset end probe\n"
         "mv /mnt/work/writeset/probe.diff /mnt/work/probe.diff\n"
         "rm /mnt/work/writeset/probe.before.json\n",
     {{"HEALTH_MODE", "after-flag"}},
     0,
     [](const Device& d) {
         EXPECT_TRUE(fs::exists(HOST_PROBE));
         fs::remove(HOST_PROBE);
         EXPECT_FALSE(fs::exists(VIEW_PROBE));
         EXPECT_NE(d.work_file("probe.diff").find(VIEW_PROBE), std::string::npos)
             << d.work_file("probe.diff");
     }},
    // Both targets' runs are killed while they unpack; the service's next run
    // finds their scratch directories (marked by a file only its package has).
    {"LeftoversOfKilledRuns",
     "leftovers of killed runs of both targets",
     [](Device& d) {
         prepare_update(d, service_files("3.0", 4096), "3.1",
                        with_names(service_files("3.1", 4096), "s", 1000));
         d.put_object("velmora-updater/velmora-updater.version", "2.0\n");
         d.put_package("velmora-updater/velmora-updater-2.0.tar.gz",
                       with_names({{"velmora-updater", {"#!/bin/sh\n", 0755}},
                                   {"velmora-updater.version", {"2.0\n"}}},
                                  "u", 1000));
     },
     "start_held updater --target=velmora-updater\n"
     "signal_when KILL updater --glob '/tmp/*/u0300'\n"
     "finish_installer updater\n"
     "snapshot updater\n"
     "start_held service\n"
     "signal_when KILL service --glob '/tmp/*/s0300'\n"
     "finish_installer service\n"
     "snapshot service\n" +
         RUN,
     {{"HEALTH_MODE", "after-flag"}},
     0,
     [](const Device& d) {
         const std::string updater_left = d.work_file("updater/tmp.list");
         EXPECT_NE(updater_left, "") << "the kill missed the updater's unpack";
         EXPECT_NE(d.work_file("service/tmp.list"), updater_left)
             << "the kill missed the service's unpack";
         EXPECT_EQ(d.work_file("after/tmp.list"), updater_left);
     }},
    // A unit large enough that the kill lands while its temporary copy is written
    // beside the operator's own copies of it; the next run removes that leftover
    // and nothing of the operator's.
    {"KilledWhileDeployingTheUnit",
     "a run killed while it deploys the unit",
     [](Device& d) {
         PackageFiles files = service_files("3.1", 4096);
         for (auto& [name, file] : files) {
             if (name == "velmora.service") {
                 for (size_t i = 0; i < (16 << 20) / 32; ++i) {
                     file.content += "# padding to a 32-byte line ..\n";
                 }
             }
         }
         prepare_update(d, service_files("3.0", 4096), "3.1", files);
         d.put_file(UNIT_DIR + "/.velmora.service.backup", "operator's\n");
         d.put_file(UNIT_DIR + "/" + UNIT_TEMPORARY + "AbC12", "operator's\n");
     },
     "start_held killed\n"
     "signal_when KILL killed --glob '" +
         UNIT_DIR + "/" + UNIT_TEMPORARY + std::string(6, '?') +
         "'\n"
         "finish_installer killed\n"
         "snapshot killed\n" +
         RUN,
     {{"HEALTH_MODE", "after-flag"}},
     0,
     [](const Device& d) {
         // The run's own temporary names end in six random characters.
         const auto leftovers = [&](const std::string& snapshot) {
             std::vector<std::string> found;
             for (const auto& entry : fs::directory_iterator(d.after(UNIT_DIR, snapshot))) {
                 const std::string name = entry.path().filename();
                 if (name.rfind(UNIT_TEMPORARY, 0) == 0 &&
                     name.size() == UNIT_TEMPORARY.size() + 6) {
                     found.push_back(name);
                 }
             }
             return found;
         };
         EXPECT_EQ(d.result("killed").status, 128 + 9);
         const std::vector<std::string> left = leftovers("killed");
         ASSERT_EQ(left.size(), 1u) << "the kill missed the unit's copy";
         EXPECT_EQ(leftovers("after"), std::vector<std::string>{});
         EXPECT_TRUE(contains(
             d.log(INSTALL_DIR),
             "INFO [Cleanup] Deleted leftover temporary path " + UNIT_DIR + "/" + left[0]));
     }},
    {"MemberNamedLikeTheLog",
     "a package member named install.log",
     [](Device& d) {
         PackageFiles files = service_files("3.1", 4096);
         files.insert(files.begin(), {"install.log", {"from the package\n"}});
         prepare_update(d, service_files("3.0", 4096), "3.1", files);
     },
     RUN,
     {{"HEALTH_MODE", "after-flag"}},
     2,
     [](const Device& d) {
         const Lines log = d.log(INSTALL_DIR);
         EXPECT_FALSE(contains(log, "from the package"));
         EXPECT_TRUE(contains(
             log,
             "INFO [S3] Downloading tarball s3://velmora-releases/velmora/velmora-3.1.tar.gz"));
         ASSERT_FALSE(log.empty());
         EXPECT_EQ(log.back().rfind("ERROR ", 0), 0u) << log.back();
     }},
    {"MemberNamedLikeAReport",
     "a package member named like a failure report",
     [](Device& d) {
         PackageFiles files = service_files("3.1", 4096);
         files.insert(files.begin(),
                      {"install_error-2020-01-02_03-04-05.log", {"from the package\n"}});
         prepare_update(d, service_files("3.0", 4096), "3.1", files);
     },
     RUN,
     {{"HEALTH_MODE", "after-flag"}},
     2,
     [](const Device& d) {
         EXPECT_FALSE(d.exists_after(INSTALL_DIR + "/install_error-2020-01-02_03-04-05.log"));
     }},
};

class WriteSet : public DeviceTest, public testing::WithParamInterface<Case> {};

TEST_P(WriteSet, RunLeavesAloneWhatItDoesNotOwn) {
    const Case& c = GetParam();
    c.setup(device);
    device.run_steps(c.steps, c.env);
    const RunResult r = device.result("run");
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.observe) {
        c.observe(device);
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, WriteSet, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace velmora::testing_support
