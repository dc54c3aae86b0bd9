#include "platform/private_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/failure.hpp"
#include "support/temp_dir.hpp"

namespace velmora::platform {
namespace {

using namespace testing_support;

// The failure text of require_private_directories, "" when it passes.
std::string refusal(const std::string& path) {
    try {
        require_private_directories({path});
        return "";
    } catch (const Failure& failure) {
        return failure.what();
    }
}

TEST(PrivateDirectory, RefusesDirectoriesOthersMayWriteTo) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give directories away";
    }
    struct Case {
        mode_t mode;
        uid_t owner;
        std::string refusal;  // "" when accepted
    };
    const Case cases[] = {
        {0755, 0, ""},
        {0700, 0, ""},
        {0775, 0, ": mode 0775 lets group or others write to it"},
        {0757, 0, ": mode 0757 lets group or others write to it"},
        {01777, 0, ": mode 1777 lets group or others write to it"},
        {0755, 1000, ": owned by uid 1000, neither root nor the running user (uid 0)"},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        const std::string dir = tmp / "install";
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(dir.c_str(), c.owner, 0), 0);
        EXPECT_EQ(refusal(dir + "/"),
                  c.refusal.empty() ? "" : "Refusing directory " + dir + "/" + c.refusal)
            << std::oct << c.mode;
    }
}

// Missing directories are made 0755 whatever the umask.
TEST(PrivateDirectory, CreatesMissingParentsWithoutTheUmasksGroupWrite) {
    TempDir tmp;
    const mode_t saved = ::umask(0002);
    const std::string dir = tmp / "opt/one/two";
    const std::string text = refusal(dir);
    ::umask(saved);
    EXPECT_EQ(text, "");
    EXPECT_EQ(mode_of(tmp / "opt"), 0755u);
    EXPECT_EQ(mode_of(tmp / "opt/one"), 0755u);
    EXPECT_EQ(mode_of(dir), 0755u);
}

// A user that owns its install directory may run; another user's directory, and a
// link in place of a directory it creates, are refused.
TEST(PrivateDirectory, NonRootUserOwningTheDirectoryIsAccepted) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to switch users";
    }
    TempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const std::string own = tmp / "own";
    const std::string foreign = tmp / "foreign";
    for (const auto& [dir, owner] : {std::pair{own, 1000}, std::pair{foreign, 1001}}) {
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(::chown(dir.c_str(), owner, owner), 0);
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(1000) != 0 || ::setuid(1000) != 0) {
            ::_exit(10);
        }
        int failures = 0;
        failures += refusal(own) == "" ? 0 : 1;
        failures += refusal(own + "/sub") == "" ? 0 : 2;  // created by the user itself
        failures += refusal(foreign).find("owned by uid 1001") != std::string::npos ? 0 : 4;
        failures += refusal(tmp.path()) == "" ? 0 : 8;  // root's own
        ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(OpenEntry, NeverFollowsALinkNorOpensAnythingButARegularFile) {
    TempDir tmp;
    write_text_file(tmp / "target", "untouched");
    ::chmod((tmp / "target").c_str(), 0600);
    std::filesystem::create_symlink(tmp / "target", tmp / "link");
    std::filesystem::create_symlink(tmp / "nowhere", tmp / "dangling");
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);

    for (const int flags : {O_RDONLY, O_WRONLY | O_APPEND | O_CREAT}) {
        EXPECT_THROW(open_entry(tmp.path(), "link", flags), Failure);
        EXPECT_THROW(open_entry(tmp.path(), "dangling", flags), Failure);
        // Opened without blocking, then refused: no reader is waited for.
        EXPECT_THROW(open_entry(tmp.path(), "fifo", flags | O_RDWR), Failure);
    }
    EXPECT_THROW(set_mode_no_follow(tmp / "link", 0755), Failure);
    // Exclusive creation meets the link's name as taken, whatever it leads to.
    EXPECT_FALSE(open_entry_or_errno(tmp.path(), "dangling", O_WRONLY | O_CREAT | O_EXCL));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_FALSE(std::filesystem::exists(tmp / "nowhere"));
    EXPECT_EQ(read_text_file(tmp / "target"), "untouched");
    EXPECT_EQ(mode_of(tmp / "target"), 0600u);

    set_mode_no_follow(tmp / "target", 0640);
    EXPECT_EQ(mode_of(tmp / "target"), 0640u);
}

TEST(RemoveOwnFile, RemovesOnlyARegularFileOfTheRunningUser) {
    TempDir tmp;
    write_text_file(tmp / "mine", "x");
    write_text_file(tmp / "target", "x");
    std::filesystem::create_symlink(tmp / "target", tmp / "link");
    std::filesystem::create_directory(tmp / "dir");
    remove_own_file(tmp.path(), "mine");
    remove_own_file(tmp.path(), "absent");
    EXPECT_THROW(remove_own_file(tmp.path(), "link"), Failure);
    EXPECT_THROW(remove_own_file(tmp.path(), "dir"), Failure);
    EXPECT_FALSE(std::filesystem::exists(tmp / "mine"));
    EXPECT_TRUE(std::filesystem::is_symlink(tmp / "link"));
    EXPECT_TRUE(std::filesystem::exists(tmp / "target"));
}

}  // namespace
}  // namespace velmora::platform
