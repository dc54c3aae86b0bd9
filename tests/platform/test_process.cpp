/*
 * Starts real programs through run_captured and run_passthrough and checks what comes back: an
 * exit status, whether the time limit struck, and, for captured runs, the bytes of each output
 * stream. The scripts are written so that a wrong behaviour gives a different status or text, or
 * leaves a process running. Tests that end in expect_no_children ask the kernel about the children
 * of the whole test process, so a child leaked by an earlier test in the same process can show up
 * there too. Signal masks and environment variables are process state shared between tests, so
 * they are put back after the runs that need them.
 */
#include "platform/process.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/failure.hpp"
#include "support/process_end.hpp"

namespace velmora::platform {
namespace {

using testing_support::ends_soon;
using Argv = std::vector<std::string>;

// No child of this process is left unwaited-for (no zombie, none running).
void expect_no_children() {
    // Cleared first, so that the ECHILD checked below comes from this waitpid and not from an
    // earlier call.
    errno = 0;
    // With WNOHANG, waitpid returns 0 while a child still runs and a pid when it reaps a zombie;
    // -1 with ECHILD is the answer when there is none.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(RunProcess, ReturnsExitStatusOr128PlusSignal) {
    struct Case {
        Argv argv;
        int status;
    };
    // A program killed by a signal has no exit code of its own, so the signal number is added to
    // 128: SIGTERM (15) gives 143 and SIGKILL (9) gives 137.
    const std::vector<Case> cases = {
        {{"true"}, 0},
        {{"sh", "-c", "exit 7"}, 7},
        {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
        {{"sh", "-c", "kill -KILL $$"}, 128 + SIGKILL},
    };
    for (const auto& c : cases) {
        // Both ways to run must report the same status; the last argument names the failing case.
        EXPECT_EQ(run_passthrough(c.argv).status, c.status) << c.argv.back();
        EXPECT_EQ(run_captured(c.argv).status, c.status) << c.argv.back();
    }
    expect_no_children();
}

TEST(RunProcess, ChildStartsWithSignalsUnblocked) {
    // The installer blocks its stop signals for a watcher thread; a child that
    // inherited the mask could not be stopped by systemd or by hand.
    sigset_t stop;
    // Keeps the caller's mask, since later tests on this thread would otherwise run with SIGTERM
    // blocked.
    sigset_t saved;
    ::sigemptyset(&stop);
    ::sigaddset(&stop, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stop, &saved);
    // If the shell had inherited the blocked SIGTERM, the signal would stay pending and the script
    // would go on to exit 9. A status of 9 instead of 143 therefore shows a leaked mask.
    const int passthrough = run_passthrough({"sh", "-c", "kill -TERM $$; exit 9"}).status;
    const int captured = run_captured({"sh", "-c", "kill -TERM $$; exit 9"}).status;
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    EXPECT_EQ(passthrough, 128 + SIGTERM);
    EXPECT_EQ(captured, 128 + SIGTERM);
}

TEST(RunProcess, MissingProgramCannotStart) {
    // The unary plus turns both lambdas into plain function pointers of one type, which the braced
    // list needs to deduce its element type.
    for (const auto& run :
         {+[](const Argv& a) { run_passthrough(a); }, +[](const Argv& a) { run_captured(a); }}) {
        try {
            run({"velmora-no-such-program", "x"});
            ADD_FAILURE() << "no failure";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.kind(), FailureKind::Process);
            // The reason the program could not be started reaches the caller as an exception with
            // the system's error text, not as an exit status such as the 127 a shell would give.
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
    // After the script text, "sh" becomes $0 and the next argument becomes $1, which printf writes
    // to standard output.
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "a;b $HOME *");
    // Carriage returns stay and no final newline is added: the seven bytes written are the seven
    // bytes captured.
    EXPECT_EQ(run.err, "e1\r\ne2\r");
}

TEST(RunCaptured, StandardInputIsEmpty) {
    // Without arguments cat copies standard input until it ends, so this returns only because the
    // child finds the end of input there.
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
    // The 3000000 bytes written before standard output and the 1000 written after it land in one
    // string, 3001000 in total.
    EXPECT_EQ(run.err.size(), 3001000u);
    // Each stream carries its own letter, so a byte that strayed over from the other stream would
    // be found here.
    EXPECT_EQ(run.out.find_first_not_of("o\n"), std::string::npos);
    EXPECT_EQ(run.err.find_first_not_of("e\n"), std::string::npos);
}

TEST(RunCaptured, BoundsEachStreamAndSaysSo) {
    const CapturedRun run = run_captured({"sh", "-c", "head -c 20000000 /dev/zero; echo tail >&2"});
    // The script reaches its final echo even though its output passed the limit: the excess is
    // dropped and the child is not killed for it, which would give 137.
    EXPECT_EQ(run.status, 0);
    const std::string note =
        "\n[output truncated after " + std::to_string(CAPTURE_LIMIT) + " bytes]\n";
    // Must stop the test on a mismatch, because substr below throws when the output is shorter
    // than CAPTURE_LIMIT.
    ASSERT_EQ(run.out.size(), CAPTURE_LIMIT + note.size());
    EXPECT_EQ(run.out.substr(CAPTURE_LIMIT), note);
    EXPECT_EQ(run.err, "tail\n");
    expect_no_children();
}

TEST(RunCaptured, BoundsEachStreamAtTheGivenSize) {
    CaptureOptions options;
    // Thirteen bytes are printed, so the first ten are kept and the note follows. The two bytes on
    // the other stream are under the limit and get no note.
    options.max_output_bytes = 10;
    const CapturedRun run =
        run_captured({"sh", "-c", "printf 0123456789abc; printf ok >&2"}, options);
    EXPECT_EQ(run.out, "0123456789\n[output truncated after 10 bytes]\n");
    EXPECT_EQ(run.err, "ok");
}

// Pids a script wrote to `file`, one a line.
std::vector<pid_t> pids_in(const std::string& file) {
    std::vector<pid_t> pids;
    std::ifstream in(file);
    // Stops at the end of the file or at the first text that is no number; a missing file gives an
    // empty list, which the caller treats as a failure.
    for (pid_t pid = 0; in >> pid;) {
        pids.push_back(pid);
    }
    return pids;
}

TEST(RunCaptured, LimitHoldsWhateverTheChildDoesAndNothingOfItsGroupStays) {
    // Each script records its own pid and those of what it starts in $P.
    struct Case {
        const char* name;
        std::string script;
        bool timed_out;
        int status;
        std::string out;
    };
    // In the scripts $$ is the shell's own pid and $! that of the background sleep. Cases that hit
    // the limit expect 137, even where SIGTERM is ignored, and keep what was printed before it.
    const std::vector<Case> cases = {
        {"prints and exits", "echo $$ >$P; echo hi; exit 5", false, 5, "hi\n"},
        {"prints, closes its output, sleeps", "echo $$ >$P; echo hi; exec >&- 2>&-; sleep 30", true,
         128 + SIGKILL, "hi\n"},
        {"never prints", "echo $$ >$P; sleep 30", true, 128 + SIGKILL, ""},
        {"ignores SIGTERM", "trap '' TERM; echo $$ >$P; sleep 30", true, 128 + SIGKILL, ""},
        // Done itself, with a background child that holds the pipes or lets go of them.
        {"background child holding its output", "echo $$ >$P; sleep 30 & echo $! >>$P; echo ok",
         false, 0, "ok\n"},
        {"background child, output closed",
         "echo $$ >$P; sleep 30 >/dev/null 2>&1 & echo $! >>$P; echo ok", false, 0, "ok\n"},
        {"hung, with a hung child", "echo $$ >$P; sleep 30 & echo $! >>$P; wait", true,
         128 + SIGKILL, ""},
    };
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char dir_template[] = "/tmp/velmora-process-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string pid_file = std::string(dir_template) + "/pids";
    ::setenv("P", pid_file.c_str(), 1);
    for (const auto& c : cases) {
        // Otherwise a script that failed to write its pids would be judged by those of the case
        // before it.
        std::remove(pid_file.c_str());
        CaptureOptions options;
        options.timeout = std::chrono::milliseconds(500);
        const CapturedRun run = run_captured({"sh", "-c", c.script}, options);
        EXPECT_EQ(run.timed_out, c.timed_out) << c.name;
        EXPECT_EQ(run.status, c.status) << c.name;
        EXPECT_EQ(run.out, c.out) << c.name;
        // A background child whose shell has exited is no longer a child of this process, so
        // expect_no_children cannot see it; its pid has to be checked directly.
        const std::vector<pid_t> pids = pids_in(pid_file);
        EXPECT_FALSE(pids.empty()) << c.name;
        for (const pid_t pid : pids) {
            EXPECT_TRUE(ends_soon(pid)) << c.name << ": " << pid << " still runs";
        }
    }
    ::unsetenv("P");
    std::remove(pid_file.c_str());
    ::rmdir(dir_template);
    expect_no_children();
}

TEST(RunCaptured, WithoutAGroupOfItsOwnOnlyTheChildIsKilled) {
    CaptureOptions options;
    options.timeout = std::chrono::milliseconds(300);
    // The program is started without a shell around it, so killing the one child is enough to
    // leave nothing behind.
    options.own_process_group = false;
    const CapturedRun run = run_captured({"sleep", "30"}, options);
    EXPECT_TRUE(run.timed_out);
    EXPECT_EQ(run.status, 128 + SIGKILL);
    expect_no_children();
}

TEST(RunPassthrough, LimitCoversTheChildAndItsGroup) {
    RunOptions options;
    options.timeout = std::chrono::milliseconds(300);
    // The shell waits for its background sleep, so it is still alive when the limit strikes.
    const PassthroughRun hung = run_passthrough({"sh", "-c", "sleep 30 & wait"}, options);
    EXPECT_TRUE(hung.timed_out);
    EXPECT_EQ(hung.status, 128 + SIGKILL);
    // The same limit leaves a run that ends in time with its own status.
    const PassthroughRun quick = run_passthrough({"sh", "-c", "exit 3"}, options);
    EXPECT_FALSE(quick.timed_out);
    EXPECT_EQ(quick.status, 3);
    expect_no_children();
}

TEST(RunProcess, ChildrenGetNoAwsSettingsUnlessAsked) {
    ::setenv("AWS_SECRET_ACCESS_KEY", "s3cr3t", 1);
    ::setenv("AWS_SESSION_TOKEN", "t0ken", 1);
    ::setenv("VELMORA_TEST_KEPT", "kept", 1);
    CaptureOptions options;
    const std::string plain = run_captured({"env"}, options).out;
    options.environment = ChildEnvironment::inherited;
    const std::string inherited = run_captured({"env"}, options).out;
    RunOptions passthrough;
    // grep finds a variable that starts with AWS_ and turns it into exit 1, as a passthrough run
    // returns no output to search.
    const int status =
        run_passthrough({"sh", "-c", "env | grep -q ^AWS_ && exit 1; exit 0"}, passthrough).status;
    ::unsetenv("AWS_SECRET_ACCESS_KEY");
    ::unsetenv("AWS_SESSION_TOKEN");
    ::unsetenv("VELMORA_TEST_KEPT");
    EXPECT_EQ(plain.find("AWS_"), std::string::npos) << plain;
    // Other variables still get through, so the default environment is filtered and not emptied.
    EXPECT_NE(plain.find("VELMORA_TEST_KEPT=kept"), std::string::npos);
    EXPECT_NE(inherited.find("AWS_SECRET_ACCESS_KEY=s3cr3t"), std::string::npos);
    EXPECT_NE(inherited.find("AWS_SESSION_TOKEN=t0ken"), std::string::npos);
    EXPECT_EQ(status, 0);
}

TEST(RunCaptured, RunWithinTheTimeoutIsUntouched) {
    CaptureOptions options;
    // Far above the 0.2 seconds the script takes, so the limit is armed but never strikes, and the
    // status is the script's 4.
    options.timeout = std::chrono::seconds(20);
    options.own_process_group = true;
    const CapturedRun run = run_captured({"sh", "-c", "sleep 0.2; echo done; exit 4"}, options);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(run.out, "done\n");
}

}  // namespace
}  // namespace velmora::platform
