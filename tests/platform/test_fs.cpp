#include "platform/fs.hpp"
#include "platform/private_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/atomic_copy.hpp"
#include "platform/cleanup.hpp"
#include "platform/failure.hpp"
#include "platform/temporary_files.hpp"
#include "support/temp_dir.hpp"

namespace velmora::platform {
namespace {

using namespace testing_support;

struct stat stat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

TEST(PathParts, JoinsAndSplitsAtTheLastSlash) {
    EXPECT_EQ(join_path("/opt/a/", "x"), "/opt/a/x");
    EXPECT_EQ(join_path("/opt/a", "x"), "/opt/a/x");
    EXPECT_EQ(join_path("/", "x"), "/x");
    const std::vector<std::pair<std::string, std::string>> names = {
        {"/opt/a/x.version", "x.version"}, {"x", "x"}, {"/x", "x"}, {"/opt/a/", ""}, {"", ""}};
    for (const auto& [path, name] : names) {
        EXPECT_EQ(file_name(path), name) << path;
    }
}

TEST(CopyFileReplacing, KeepsContentModeAndTimesAndLeavesNoTemporary) {
    TempDir dir;
    write_text_file(dir / "src", "new content");
    ::chmod((dir / "src").c_str(), 0640);
    const struct timespec times[2] = {{1000000000, 0}, {1200000000, 500}};
    ::utimensat(AT_FDCWD, (dir / "src").c_str(), times, 0);
    write_text_file(dir / "dst", "old");

    copy_file_replacing(dir / "src", dir / "dst");

    const struct stat st = stat_of(dir / "dst");  // before reading it touches the access time
    EXPECT_EQ(read_text_file(dir / "dst"), "new content");
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(list_directory(dir.path()).size(), 2u);
}

TEST(CopyFileReplacing, ReplacesALinkInsteadOfWritingThroughIt) {
    TempDir dir;
    write_text_file(dir / "elsewhere", "untouched");
    ::chmod((dir / "elsewhere").c_str(), 0600);
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "unit").c_str()), 0);
    write_text_file(dir / "src", "unit text");

    copy_file_replacing(dir / "src", dir / "unit");
    set_mode_no_follow(dir / "unit", 0644);

    EXPECT_TRUE(S_ISREG(stat_of(dir / "unit").st_mode));
    EXPECT_EQ(read_text_file(dir / "elsewhere"), "untouched");
    EXPECT_EQ(stat_of(dir / "elsewhere").st_mode & 07777, 0600u);
}

TEST(CopyFileReplacing, RefusesDirectoriesOnEitherSide) {
    TempDir dir;
    std::filesystem::create_directory(dir / "folder");
    write_text_file(dir / "file", "x");
    EXPECT_THROW(copy_file_replacing(dir / "folder", dir / "copy"), std::exception);
    EXPECT_THROW(copy_file_replacing(dir / "file", dir / "folder"), std::exception);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "folder"));
    EXPECT_FALSE(path_exists(dir / "copy"));
}

TEST(ScratchDir, IsPrivateAndRemovedWithItsContents) {
    std::string path;
    {
        ScratchDir scratch("velmora-test-");
        path = scratch.path();
        EXPECT_EQ(stat_of(path).st_mode & 0777, 0700u);
        std::filesystem::create_directories(path + "/a/b");
        write_text_file(path + "/a/b/c", "x");
    }
    EXPECT_FALSE(path_exists(path));
}

// What killed runs left in the temporary directory: only the given target's own
// files and directories go, never another target's, a link, someone else's, or
// a path the live run registered.
TEST(RemoveLeftoverTemporaries, RemovesOnlyThisTargetsOwnLeftovers) {
    TempDir dir;
    const std::string own = temporary_prefix("velmora");
    const std::string other = temporary_prefix("velmora-updater");
    // The temporary file a download writes beside one of the run's files.
    const std::string beside = ".velmora-installer-tmp.Ab12Cd";
    const std::vector<std::string> gone = {own + "package.Ab12Cd", own + "version.Xy34Zw",
                                           own + "version.Xy34Zw.part-77-123",
                                           "." + own + "version.Xy34Zw" + beside};
    const std::vector<std::string> kept = {
        other + "package.Ab12Cd",        other + "version.Qq11Rr",
        own + "package.Link00",          own + "version.NotOwn",
        own + "package.LiveRun",         "velmora-package-Ab12Cd",
        "velmora.velmora-installer-tmp", "." + other + "version.Qq11Rr" + beside,
        "." + own + "version.Xy34Zw"};
    std::filesystem::create_directories(dir / gone[0] + "/sub");
    write_text_file(dir / gone[0] + "/sub/f", "x");
    write_text_file(dir / gone[1], "3.1");
    write_text_file(dir / gone[2], "3.");
    write_text_file(dir / gone[3], "3.");
    std::filesystem::create_directories(dir / kept[0]);
    write_text_file(dir / kept[1], "1.0");
    std::filesystem::create_directories(dir / "target");
    std::filesystem::create_directory_symlink(dir / "target", dir / kept[2]);
    write_text_file(dir / kept[3], "x");
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((dir / kept[3]).c_str(), 1000, static_cast<gid_t>(-1)), 0);
    } else {
        ::unlink((dir / kept[3]).c_str());
        ::symlink("x", (dir / kept[3]).c_str());  // a run without root owns no other's file
    }
    create_registered([&] {
        std::filesystem::create_directories(dir / kept[4]);
        return dir / kept[4];
    });
    for (size_t i = 5; i < kept.size(); ++i) {
        write_text_file(dir / kept[i], "operator");
    }

    std::vector<std::string> removed = remove_leftover_temporaries(dir.path(), "velmora");
    unregister_cleanup_path(dir / kept[4]);

    std::sort(removed.begin(), removed.end());
    std::vector<std::string> expected;
    for (const std::string& name : gone) {
        expected.push_back(dir / name);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / name))) << name;
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    for (const std::string& name : kept) {
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(dir / name))) << name;
    }
    EXPECT_TRUE(path_exists(dir / "target"));
}

}  // namespace
}  // namespace velmora::platform
