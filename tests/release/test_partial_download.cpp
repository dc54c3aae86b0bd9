/*
 * Exercises on real files how an interrupted package download is kept, resumed and swept away. A
 * kept download is a pair of files, the bytes themselves and a state file beside them that records
 * the object and how much of it is known to be on the disk. The tests build such a pair with the
 * fixture's `keep`, disturb it, open or sweep it again, and then look at both the returned prefix
 * and what is left on disk. All paths come from one target placed in a temporary directory, so a
 * step sees what earlier steps of the same test left there.
 */
#include "release/partial_download.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "core/targets.hpp"
#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using namespace testing_support;

const std::string KEY = "velmora/velmora-3.1.tar.gz";

// Members are built before the constructor body runs, so the root directory exists by the time the
// log is started in it.
struct PartialDownloads : testing::Test {
    PartialDownloads() { testing_support::start_log_in(root.path()); }

    // A kept download of `version`: the object named, `synced` bytes recorded as on
    // the disk, and `extra` bytes past them in the file (a kill after them).
    void keep(const std::string& version, int64_t synced, int64_t extra) {
        PartialDownload partial = open_partial_download(target, version, KEY);
        ASSERT_EQ(begin_partial_object(target, partial, {0, "\"etag-1\"", 1000, std::nullopt}), "");
        const std::string bytes(static_cast<size_t>(synced + extra), 'x');
        // The whole length goes to the file, but the checkpoint below records only `synced`. With
        // 600 and 50 the file holds 650 bytes and its state vouches for 600.
        ASSERT_EQ(::write(partial.fd.get(), bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
        ASSERT_EQ(checkpoint_partial_download(target, partial, synced), "");
    }
    // Gives -1 for a file that is absent, so that an empty file (0) and a removed one can be told
    // apart.
    int64_t size_on_disk() const {
        struct stat st {};
        return ::stat(partial_download_path(target).c_str(), &st) == 0 ? st.st_size : -1;
    }

    TempDir root;
    // Uses `root`, so it must stay declared after it: members are initialised in the order of
    // their declaration.
    Target target = [this] {
        Target t = *find_target(TARGETS, "velmora");
        t.local_path = root / "opt/quarn-velmora/";
        return t;
    }();
};

TEST_F(PartialDownloads, ResumesTheSyncedPrefixOfTheSameVersionOnly) {
    keep("3.1", 600, 50);

    PartialDownload again = open_partial_download(target, "3.1", KEY);
    EXPECT_EQ(again.prefix.bytes, 600);
    EXPECT_EQ(again.prefix.etag, "\"etag-1\"");
    EXPECT_EQ(again.prefix.size, 1000);
    EXPECT_EQ(size_on_disk(), 600);  // the bytes past the last sync are cut off

    // Another version, another key, or a file shorter than its state: from byte 0,
    // the old state gone until a body begins.
    const struct {
        const char* version;
        std::string key;
        int64_t cut_to;  // the file is cut to this before the open; -1: left
    } starts_over[] = {{"3.2", KEY, -1}, {"3.1", "velmora/other.tar.gz", -1}, {"3.1", KEY, 100}};
    for (const auto& c : starts_over) {
        // The inner parentheses make a std::string first; without them two character pointers
        // would be added, which does not compile.
        SCOPED_TRACE(c.version + (" " + c.key));
        // Each turn needs a kept download of its own, since opening with a mismatch empties the
        // file and drops the state.
        keep("3.1", 600, 0);
        if (c.cut_to >= 0) {
            ASSERT_EQ(::truncate(partial_download_path(target).c_str(), c.cut_to), 0);
        }
        PartialDownload fresh = open_partial_download(target, c.version, c.key);
        EXPECT_EQ(fresh.prefix.bytes, 0);
        EXPECT_EQ(size_on_disk(), 0);
        EXPECT_FALSE(platform::path_exists(partial_state_path(target)));
    }
}

TEST_F(PartialDownloads, KeepsAPrefixRemovesNothingToBuildOn) {
    PartialDownload partial = open_partial_download(target, "3.1", KEY);
    ASSERT_EQ(begin_partial_object(target, partial, {0, "\"e\"", 1000, std::nullopt}), "");
    ASSERT_EQ(::write(partial.fd.get(), "abcdefgh", 8), 8);
    // Set by hand to less than was written: of the 8 bytes only the first 5 count as received, and
    // the file must be cut to match.
    partial.prefix.bytes = 5;
    keep_partial_download(target, partial);
    EXPECT_EQ(read_text_file(partial_download_path(target)), "abcde");
    // The newlines on both sides make this match a whole line, so a count such as 50 would not
    // pass for 5.
    EXPECT_NE(read_text_file(partial_state_path(target)).find("\nsynced 5\n"), std::string::npos);

    // With no bytes to resume from, both files go instead of an empty pair being left behind.
    partial.prefix.bytes = 0;
    keep_partial_download(target, partial);
    EXPECT_FALSE(platform::path_exists(partial_download_path(target)));
    EXPECT_FALSE(platform::path_exists(partial_state_path(target)));
}

// The ages 1 and 15 days lie on either side of the limit. A download without its state cannot be
// resumed, so it goes even at age 0.
TEST_F(PartialDownloads, TheSweepRemovesOnlyStalePartials) {
    const std::time_t now = std::time(nullptr);
    const struct {
        const char* what;
        bool without_state;
        int64_t age_days;
        bool removed;
    } cases[] = {{"recent", false, 1, false},
                 {"two weeks untouched", false, 15, true},
                 {"no state", true, 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        keep("3.1", 10, 0);
        if (c.without_state) {
            ::unlink(partial_state_path(target).c_str());
        }
        // Both times are set back from the same `now` that the sweep is given, so the age is
        // exact: 15 days are 1296000 seconds.
        const std::time_t then = now - c.age_days * 24 * 3600;
        for (const std::string& path :
             {partial_download_path(target), partial_state_path(target)}) {
            const struct timespec times[2] = {{then, 0}, {then, 0}};
            ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        }
        remove_stale_partial_download(target, now);
        EXPECT_EQ(platform::path_exists(partial_download_path(target)), !c.removed);
    }
    // The last case has already removed the download, so this call also meets an empty place.
    remove_partial_download(target);
    remove_stale_partial_download(target, now);  // nothing there: nothing happens
    EXPECT_FALSE(platform::path_exists(partial_download_path(target)));
}

}  // namespace
}  // namespace velmora
