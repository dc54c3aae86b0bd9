/*
 * Plants entries in a temporary unit directory, install directory and TMPDIR, runs
 * remove_leftovers_of_killed_runs once and compares the surviving paths and the log with what was
 * planted. A Layout must exist before a test plants anything, since its constructor makes the
 * directories, redirects TMPDIR and starts the log. The planting test also needs the right to give
 * a file to another user.
 */
#include "outcome/leftovers.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "support/host_on.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using namespace velmora::testing_support;
namespace fs = std::filesystem;

constexpr uid_t NOBODY = 65534;

// The updater's row (it has a timer) with its install directory, unit directory and
// TMPDIR in a temporary directory.
struct Layout {
    // Members are initialised in this order, so root has to come first: install, host and tmp are
    // built from its path, and units from host.
    TempDir root;
    std::string install = root / "opt/velmora-updater/";
    Host host = host_on(root.path());
    std::string units = host.unit_dir;
    std::string tmp = root / "tmp";
    Target target;
    const char* old_tmpdir = getenv("TMPDIR");
    // A copy, because the setenv in the constructor may invalidate the pointer from getenv. After
    // that old_tmpdir only tells whether the variable was set at all.
    std::string saved_tmpdir = old_tmpdir ? old_tmpdir : "";

    // target is a copy of the table's row, so the new paths do not reach TARGETS.
    Layout() : target(*find_target(TARGETS, "velmora-updater")) {
        target.local_path = install;
        target.log_dir = install;
        for (const std::string& dir : {install, units, tmp}) {
            fs::create_directories(dir);
        }
        setenv("TMPDIR", tmp.c_str(), 1);
        start_log_in(root.path());
    }
    ~Layout() {
        close_install_log();
        if (old_tmpdir) {
            setenv("TMPDIR", saved_tmpdir.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
};

// A killed run leaves temporary copies beside the unit files and in the install
// directory, and scratch entries in TMPDIR. The sweep removes exactly those: not
// what merely looks alike, not another user's, not a link or another target's.
TEST(RemoveLeftoversOfKilledRuns, RemovesTheRunsOwnMarkedEntriesAndNothingElse) {
    Layout l;
    const std::string unit_stem = l.units + "/.velmora-updater.service.velmora-installer-tmp.";
    // Each name ends in the marker and six letters or digits. The fourth starts with two dots
    // because the copied file's own name already starts with one.
    const std::vector<std::string> leftovers = {
        unit_stem + "AbC123",
        l.units + "/.velmora-updater.timer.velmora-installer-tmp.XyZ789",
        l.install + ".data.bin.velmora-installer-tmp.x9Y8z7",
        l.install + "..velmora-installer.velmora-updater.installing.velmora-installer-tmp.Qw12Er",
        l.tmp + "/velmora-installer-tmp.velmora-updater.package.Ab12Cd",
    };
    // Near misses: a suffix of five or seven characters or with a hyphen, a missing marker,
    // another unit or target, and last a perfect match that differs by its owner alone.
    const std::vector<std::string> kept_files = {
        unit_stem + "AbC12",
        unit_stem + "AbC1234",
        unit_stem + "AbC-12",
        l.units + "/.velmora-updater.service.backup",
        l.units + "/.other.service.velmora-installer-tmp.AbC123",
        l.units + "/.velmora.service.velmora-installer-tmp.AbC123",
        l.install + ".velmora.Ab12Cd",
        l.install + ".velmora.velmora-installer-tmp.Ab12C",
        l.install + ".velmora-installer.velmora-updater.lock",
        l.tmp + "/velmora-installer-tmp.velmora.package.Ab12Cd",
        l.tmp + "/velmora-installer-tmp.velmora-updater.version.Nobody",
    };
    const std::string link = l.install + ".notes.velmora-installer-tmp.Ab12Cd";
    const std::string directory = l.install + ".data.velmora-installer-tmp.Dd4Ee5";
    for (const std::string& path : leftovers) {
        // Entries in TMPDIR are planted as directories with content, so the sweep has to delete
        // them recursively.
        if (path.rfind(l.tmp, 0) == 0) {
            fs::create_directories(path + "/half");
        } else {
            write_text_file(path, "half");
        }
    }
    for (const std::string& path : kept_files) {
        write_text_file(path, "operator's\n");
    }
    // Relies on the entry meant for another user staying last in kept_files.
    ASSERT_EQ(::chown(kept_files.back().c_str(), NOBODY, NOBODY), 0);
    // The names of the link and the directory match the pattern in full, so it is their type that
    // must save them.
    fs::create_symlink(kept_files[0], link);
    fs::create_directories(directory);

    remove_leftovers_of_killed_runs(l.target, l.host);

    for (const std::string& path : leftovers) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    }
    for (const std::string& path : kept_files) {
        EXPECT_EQ(read_text_file(path), "operator's\n") << path;
    }
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_directory(directory));
    std::vector<std::string> lines = log_lines(l.root.path());
    std::vector<std::string> expected;
    for (const std::string& path : leftovers) {
        expected.push_back("INFO [Cleanup] Deleted leftover temporary path " + path);
    }
    // Directory listings come in no fixed order, so both sides are sorted.
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

TEST(RemoveLeftoversOfKilledRuns, MissingDirectoriesAreNoFailure) {
    Layout l;
    fs::remove_all(l.units);
    fs::remove_all(l.install);
    remove_leftovers_of_killed_runs(l.target, l.host);
    EXPECT_TRUE(log_lines(l.root.path()).empty());
}

}  // namespace
}  // namespace velmora
