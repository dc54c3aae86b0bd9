// What a package may cost: packages that would fill the install directory's or
// the scratch directory's file system are refused before they do, sparse members
// are refused, xz decoding is bounded in memory, and a failure report stays small however much the
// unit's journal holds. Every refusal leaves the old release whole.

#include <cstdlib>

#include "hardening/device_setup.hpp"
#include "support/archive_builder.hpp"

namespace velmora::testing_support {
namespace {

using PackageCosts = DeviceTest;

// A package of the service's files and a sparse file of 1 GiB (a few KiB of tar.gz),
// made by tar itself.
std::string sparse_package() {
    const TempDir dir;
    for (const auto& [name, file] : service_files("3.1", 4096)) {
        write_text_file(dir / name, file.content);
    }
    const std::string command = "cd '" + dir.path() +
                                "' && truncate -s 1G hole.bin && printf end >>hole.bin && "
                                "tar -cSzf package.tar.gz velmora velmora.version hole.bin";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return read_text_file(dir / "package.tar.gz");
}

// The service's package as tar.xz whose block claims a 512 MiB dictionary.
std::string large_dictionary_package() {
    const TempDir dir;
    std::vector<TarMember> members;
    for (const auto& [name, file] : service_files("3.1", 4096)) {
        members.push_back({name, file.content, MemberType::file, file.mode});
    }
    write_tar(dir / "package.tar.xz", members, Compression::xz);
    return with_xz_dictionary(read_text_file(dir / "package.tar.xz"), 34);
}

struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string failure;  // in the report
};

TEST_F(PackageCosts, RefusesWhatDoesNotFitAndKeepsTheOldRelease) {
    const PackageFiles old_files = service_files("3.0", 1 << 20);
    // Zeros: 8 MiB that gzip makes a few KiB.
    PackageFiles large = service_files("3.1", 4096);
    large[1].second.content = std::string(8 << 20, '\0');
    const Case cases[] = {
        {"package larger than the free space of /opt",
         {{"OPT_SIZE", "4m"}},
         "Reason: Not enough free space on the file system of /opt/quarn-velmora/: "},
        {"member larger than the free space of the scratch directory's file system",
         {{"OPT_SIZE", "6m"}, {"DEVICE_TMPDIR", "/opt/tmp"}},
         "for member data.bin: "},
        {"package of more files than /opt has inodes",
         {{"OPT_INODES", "40"}},
         "Reason: Not enough free inodes on the file system of /opt/quarn-velmora/: "},
        {"sparse member", {}, "Member hole.bin is a sparse file (1073741827 bytes with holes); "},
        {"xz package asking for a 512 MiB dictionary",
         {},
         "the xz stream needs more than 80 MiB of memory to decode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Device device;
        prepare_update(device, old_files, "3.1", large);
        if (std::string(c.what).rfind("package of more files", 0) == 0) {
            PackageFiles many = service_files("3.1", 4096);
            for (int i = 0; i < 60; ++i) {
                many.insert(many.begin(), {"part" + std::to_string(i), {"x"}});
            }
            device.put_package("velmora/velmora-3.1.tar.gz", many);
        }
        if (std::string(c.what) == "sparse member") {
            device.put_object("velmora/velmora-3.1.tar.gz", sparse_package());
        } else if (std::string(c.what).rfind("xz package", 0) == 0) {
            device.put_object("velmora/velmora-3.1.tar.gz", large_dictionary_package());
        }
        device.run_steps("installer run\n", c.env);

        const RunResult r = device.result("run");
        EXPECT_EQ(r.status, 2) << r.err;
        const auto reports = device.reports(INSTALL_DIR);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_NE(reports[0].find(c.failure), std::string::npos) << reports[0];
        expect_installed(device, old_files);
        const std::string dir = device.after(INSTALL_DIR);
        EXPECT_FALSE(std::filesystem::exists(dir + "/hole.bin"));
        EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
        EXPECT_TRUE(device.exists_after(CRON_ENTRY));
        EXPECT_EQ(device.work_file("after/tmp.list"), "");
    }
}

// A unit that floods its journal: the report keeps the journal's last MiB.
TEST_F(PackageCosts, FloodingJournalGivesABoundedReport) {
    prepare_update(device, service_files("3.0", 4096), "3.2", service_files("3.2", 4096));
    device.put_object("velmora/velmora.version", "3.3\n");  // published without a package
    device.run_steps("installer run\n",
                     {{"DEVICE_FAKES", "/mnt/src/tests/hardening/fakes-flooding-journal"}});

    EXPECT_EQ(device.result("run").status, 2);
    const auto reports = device.reports(INSTALL_DIR);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_LT(reports[0].size(), (1u << 20) + 4096);
    EXPECT_NE(reports[0].find("--- journalctl output ---\n[output truncated: the first "),
              std::string::npos);
    const std::string end = "velmora: a journal line\nvelmora: the last journal line\n";
    EXPECT_EQ(reports[0].substr(reports[0].size() - end.size()), end);
}

// A long failure streak leaves the newest ten reports and the streak's first; the
// run that then succeeds ends the streak.
TEST_F(PackageCosts, LongFailureStreakKeepsBoundedReports) {
    prepare_update(device, service_files("3.0", 4096), "3.1", service_files("3.1", 4096));
    device.put_object("velmora/velmora.version", "3.2\n");  // published without a package
    std::string steps;
    for (int i = 0; i < 13; ++i) {
        steps += "installer fail" + std::to_string(i) + "\n";
    }
    steps += "snapshot streak\n";
    // Version 3.1 becomes the latest again: its package is there.
    steps +=
        "printf '3.1\\n' | curl -sf -X PUT --data-binary @- "
        "http://127.0.0.1:4569/velmora-releases/velmora/velmora.version\n";
    steps += "installer good\n";
    device.run_steps(steps, {{"HEALTH_MODE", "after-flag"}});

    for (int i = 0; i < 13; ++i) {
        EXPECT_EQ(device.result("fail" + std::to_string(i)).status, 2);
    }
    EXPECT_EQ(device.result("good").status, 0) << device.result("good").err;
    const std::string dir = device.after(INSTALL_DIR, "streak");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("install_error-", 0) == 0) {
            names.push_back(name);
        }
    }
    EXPECT_EQ(names.size(), 11u) << testing::PrintToString(names);
    const std::string first = read_text_file(dir + "/.velmora-installer.failure-streak");
    EXPECT_TRUE(std::find(names.begin(), names.end(), first.substr(0, first.size() - 1)) !=
                names.end())
        << first;
    const Lines log = device.log(INSTALL_DIR);
    EXPECT_EQ(count_starting_with(log, "INFO [Cleanup] Removed old failure report "), 2u);
    EXPECT_FALSE(device.exists_after(INSTALL_DIR + "/.velmora-installer.failure-streak"));
}

}  // namespace
}  // namespace velmora::testing_support
