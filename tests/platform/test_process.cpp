#include "platform/process.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/failure.hpp"

namespace velmora::platform {
namespace {

using Argv = std::vector<std::string>;

// No child of this process is left unwaited-for (no zombie, none running).
void expect_no_children() {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(RunProcess, ReturnsExitStatusOr128PlusSignal) {
    struct Case {
        Argv argv;
        int status;
    };
    const std::vector<Case> cases = {
        {{"true"}, 0},
        {{"sh", "-c", "exit 7"}, 7},
        {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
        {{"sh", "-c", "kill -KILL $$"}, 128 + SIGKILL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_passthrough(c.argv), c.status) << c.argv.back();
        EXPECT_EQ(run_captured(c.argv).status, c.status) << c.argv.back();
    }
    expect_no_children();
}

TEST(RunProcess, ChildStartsWithSignalsUnblocked) {
    // The installer blocks its stop signals for a watcher thread; a child that
    // inherited the mask could not be stopped by systemd or by hand.
    sigset_t stop;
    sigset_t saved;
    ::sigemptyset(&stop);
    ::sigaddset(&stop, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stop, &saved);
    const int passthrough = run_passthrough({"sh", "-c", "kill -TERM $$; exit 9"});
    const int captured = run_captured({"sh", "-c", "kill -TERM $$; exit 9"}).status;
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    EXPECT_EQ(passthrough, 128 + SIGTERM);
    EXPECT_EQ(captured, 128 + SIGTERM);
}

TEST(RunProcess, MissingProgramCannotStart) {
    for (const auto& run :
         {+[](const Argv& a) { run_passthrough(a); }, +[](const Argv& a) { run_captured(a); }}) {
        try {
            run({"velmora-no-such-program", "x"});
            ADD_FAILURE() << "no failure";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.kind(), "Process");
            EXPECT_STREQ(failure.what(),
                         "Cannot start velmora-no-such-program: No such file or directory");
        }
    }
    expect_no_children();
}

TEST(RunCaptured, KeepsStreamsApartAndBytesAsTheyAre) {
    // Arguments reach the program as they are: no shell splits or expands them.
    const CapturedRun run =
        run_captured({"sh", "-c", "printf '%s' \"$1\"; printf 'e1\\r\\ne2\\r' >&2; exit 3", "sh",
                      "a;b $HOME *"});
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "a;b $HOME *");
    EXPECT_EQ(run.err, "e1\r\ne2\r");
}

TEST(RunCaptured, StandardInputIsEmpty) {
    const CapturedRun run = run_captured({"cat"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
}

TEST(RunCaptured, ReadsBothStreamsTogether) {
    // Each stream holds far more than a pipe buffer: reading one stream to its end
    // before the other would leave the child blocked on the other forever.
    const CapturedRun run = run_captured(
        {"sh", "-c",
         "yes e | head -c 3000000 >&2; yes o | head -c 2000000; yes e | head -c 1000 >&2"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.size(), 2000000u);
    EXPECT_EQ(run.err.size(), 3001000u);
    EXPECT_EQ(run.out.find_first_not_of("o\n"), std::string::npos);
    EXPECT_EQ(run.err.find_first_not_of("e\n"), std::string::npos);
}

TEST(RunCaptured, BoundsEachStreamAndSaysSo) {
    const CapturedRun run = run_captured({"sh", "-c", "head -c 20000000 /dev/zero; echo tail >&2"});
    EXPECT_EQ(run.status, 0);
    const std::string note =
        "\n[output truncated after " + std::to_string(CAPTURE_LIMIT) + " bytes]\n";
    ASSERT_EQ(run.out.size(), CAPTURE_LIMIT + note.size());
    EXPECT_EQ(run.out.substr(CAPTURE_LIMIT), note);
    EXPECT_EQ(run.err, "tail\n");
    expect_no_children();
}

}  // namespace
}  // namespace velmora::platform
