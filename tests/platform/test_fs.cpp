#include "platform/fs.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/failure.hpp"
#include "support/temp_dir.hpp"

namespace velmora::platform {
namespace {

using testing_support::read_text_file;
using testing_support::TempDir;
using testing_support::write_text_file;

struct stat stat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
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
    set_mode(dir / "unit", 0644);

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

}  // namespace
}  // namespace velmora::platform
