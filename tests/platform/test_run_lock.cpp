#include "platform/run_lock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace velmora::platform {
namespace {

using testing_support::TempDir;

// flock locks belong to the open file description, so a second open in the same
// process contends like another run would.
TEST(RunLock, SecondHolderIsRefusedUntilTheFirstReleases) {
    TempDir dir;
    const std::string lock_dir = dir / "run/lock";
    Fd first = try_lock_run(lock_dir, "velmora");
    ASSERT_TRUE(first);
    EXPECT_FALSE(try_lock_run(lock_dir, "velmora"));
    EXPECT_TRUE(try_lock_run(lock_dir, "velmora-updater")) << "targets lock separately";
    first = Fd();
    EXPECT_TRUE(try_lock_run(lock_dir, "velmora"));
}

TEST(RunLock, DiesWithTheProcess) {
    TempDir dir;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Fd held = try_lock_run(dir.path(), "velmora");
        ::_exit(held ? 0 : 1);  // no unlock, no close: the kernel drops the lock
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(try_lock_run(dir.path(), "velmora"));
}

TEST(RunLock, LinkAtTheLockPathIsNotFollowed) {
    TempDir dir;
    testing_support::write_text_file(dir / "victim", "keep");
    ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "velmora-installer-velmora.lock").c_str()), 0);
    EXPECT_THROW(try_lock_run(dir.path(), "velmora"), std::exception);
    EXPECT_EQ(testing_support::read_text_file(dir / "victim"), "keep");
}

}  // namespace
}  // namespace velmora::platform
