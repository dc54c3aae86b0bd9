#include "platform/process.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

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

TEST(RunCaptured, BoundsEachStreamAtTheGivenSize) {
    CaptureOptions options;
    options.max_output_bytes = 10;
    const CapturedRun run =
        run_captured({"sh", "-c", "printf 0123456789abc; printf ok >&2"}, options);
    EXPECT_EQ(run.out, "0123456789\n[output truncated after 10 bytes]\n");
    EXPECT_EQ(run.err, "ok");
}

// True once `pid` has ended (gone, or a zombie nobody has reaped yet); gives up
// after a few seconds, as a SIGKILL takes effect only when the target next runs.
bool ends_soon(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) {
            return true;
        }
        const char state = line.at(line.rfind(')') + 2);
        if (state == 'Z' || state == 'X') {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(RunCaptured, TimeoutKillsTheRunAndWhatItStarted) {
    struct Case {
        Argv argv;
        bool own_process_group;
        int status;
    };
    const std::vector<Case> cases = {
        // A hung child with a hung child of its own.
        {{"sh", "-c", "sleep 30 & echo $!; wait"}, true, 128 + SIGKILL},
        // A child that is done, but left a grandchild holding both pipes open.
        {{"sh", "-c", "sleep 30 & echo $!"}, true, 0},
        // Without a group of its own only the child itself is killed.
        {{"sleep", "30"}, false, 128 + SIGKILL},
    };
    for (const auto& c : cases) {
        CaptureOptions options;
        options.timeout = std::chrono::milliseconds(300);
        options.own_process_group = c.own_process_group;
        const auto start = std::chrono::steady_clock::now();
        const CapturedRun run = run_captured(c.argv, options);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(run.timed_out) << c.argv.back();
        EXPECT_EQ(run.status, c.status) << c.argv.back();
        // Far below the 30 s the sleeps would take: the kill, not the sleep, ended it.
        EXPECT_LT(took, std::chrono::seconds(10)) << c.argv.back();
        if (!run.out.empty()) {
            // What came before the deadline is kept: here the grandchild's pid.
            EXPECT_TRUE(ends_soon(std::stoi(run.out))) << "grandchild " << run.out;
        }
    }
    expect_no_children();
}

TEST(RunCaptured, RunWithinTheTimeoutIsUntouched) {
    CaptureOptions options;
    options.timeout = std::chrono::seconds(20);
    options.own_process_group = true;
    const CapturedRun run = run_captured({"sh", "-c", "sleep 0.2; echo done; exit 4"}, options);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(run.out, "done\n");
}

}  // namespace
}  // namespace velmora::platform
