/*
 * Checks how try_lock_run takes a named lock file in a directory. It hands back an Fd that tests
 * true while the lock is held; a lock held elsewhere gives an empty one, while an unusable
 * directory or lock file gives an exception. The lock lives as long as the descriptor, so
 * replacing the Fd or ending the process frees it. Each test works in a directory of its own, and
 * the ownership cases run only as root.
 */
#include "platform/run_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/failure.hpp"
#include "support/temp_dir.hpp"

namespace velmora::platform {
namespace {

using testing_support::TempDir;

// An owner other than root, the user the refusal test runs as. The expected messages spell this
// number out, so both must change together.
constexpr uid_t NOBODY = 65534;

// flock locks belong to the open file description, so a second open in the same
// process contends like another run would.
TEST(RunLock, SecondHolderIsRefusedUntilTheFirstReleases) {
    TempDir dir;
    const std::string& lock_dir = dir.path();
    Fd first = try_lock_run(lock_dir, "a.lock");
    ASSERT_TRUE(first);
    // A lock that is taken comes back as an empty Fd, without waiting for the holder.
    EXPECT_FALSE(try_lock_run(lock_dir, "a.lock"));
    EXPECT_TRUE(try_lock_run(lock_dir, "b.lock")) << "targets lock separately";
    // Nothing unlocks explicitly: overwriting the held Fd is what releases it.
    first = Fd();
    EXPECT_TRUE(try_lock_run(lock_dir, "a.lock"));
}

TEST(RunLock, MissingDirectoryIsAFailure) {
    TempDir dir;
    EXPECT_THROW((void)try_lock_run(dir / "missing", "a.lock"), Failure);
    // The failed attempt must not create the directory on its way.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(RunLock, DiesWithTheProcess) {
    TempDir dir;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child reports through its exit status, because a test failure recorded in its copy
        // of the process would not reach the parent.
        Fd held = try_lock_run(dir.path(), "a.lock");
        ::_exit(held ? 0 : 1);  // no unlock, no close: the kernel drops the lock
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Without this the last check would also pass if the child had never held the lock.
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(try_lock_run(dir.path(), "a.lock"));
}

// Whatever another user could have planted or could hold is refused, and nothing
// it points to is created or changed.
TEST(RunLock, RefusesWhatAnotherUserCouldControl) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to hand files to another user";
    }
    const std::string LOCK = "a.lock";
    struct Case {
        const char* what;
        std::function<void(const TempDir&)> arrange;
        const char* message_part;
    };
    const Case cases[] = {
        {"directory owned by another user",
         [](const TempDir& d) {
             ASSERT_EQ(::mkdir((d / "lock").c_str(), 0755), 0);
             ASSERT_EQ(::chown((d / "lock").c_str(), NOBODY, NOBODY), 0);
         },
         "owned by uid 65534"},
        {"directory anyone may write, sticky as /run/lock",
         [](const TempDir& d) {
             ASSERT_EQ(::mkdir((d / "lock").c_str(), 0755), 0);
             // A separate chmod is needed because the umask can clear bits from the mode given to
             // mkdir. The sticky bit does not make a directory that anyone may write acceptable.
             ASSERT_EQ(::chmod((d / "lock").c_str(), 01777), 0);
         },
         "write to it"},
        {"directory that is a link to a directory others may write",
         [](const TempDir& d) {
             ASSERT_EQ(::mkdir((d / "real").c_str(), 0755), 0);
             // The link's target has the loose mode, so the refusal has to come from looking
             // through the link.
             ASSERT_EQ(::chmod((d / "real").c_str(), 0777), 0);
             ASSERT_EQ(::symlink((d / "real").c_str(), (d / "lock").c_str()), 0);
         },
         "write to it"},
        {"lock file owned by another user",
         [&](const TempDir& d) {
             ASSERT_EQ(::mkdir((d / "lock").c_str(), 0755), 0);
             testing_support::write_text_file(d / "lock/" + LOCK, "");
             ASSERT_EQ(::chown((d / "lock/" + LOCK).c_str(), NOBODY, NOBODY), 0);
         },
         "owned by uid 65534"},
        {"lock file that is a link",
         [&](const TempDir& d) {
             ASSERT_EQ(::mkdir((d / "lock").c_str(), 0755), 0);
             testing_support::write_text_file(d / "victim", "keep");
             ASSERT_EQ(::symlink((d / "victim").c_str(), (d / "lock/" + LOCK).c_str()), 0);
         },
         "symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        c.arrange(dir);
        try {
            (void)try_lock_run(dir / "lock", LOCK);
            ADD_FAILURE() << "taken";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
            // The message names the path the caller gave, even when that is a link.
            EXPECT_NE(std::string(e.what()).find(dir / "lock"), std::string::npos) << e.what();
        }
        struct stat st {};
        EXPECT_NE(::stat((dir / "real/" + LOCK).c_str(), &st), 0) << "created through a link";
        // Just one case creates the victim file; for the others stat fails and there is nothing to
        // compare.
        if (::stat((dir / "victim").c_str(), &st) == 0) {
            EXPECT_EQ(testing_support::read_text_file(dir / "victim"), "keep");
        }
    }
}

}  // namespace
}  // namespace velmora::platform
