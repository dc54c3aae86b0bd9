/*
 * Runs a profile's helper command and turns the JSON on its standard output into AWS credentials.
 * credentials_from_process splits the command line, and run_with_timeout starts it through
 * spawn_captured with both outputs on pipes. drain then collects the outputs until they close or
 * the time runs out, and the resulting status decides whether the output is parsed at all. A
 * failed run is reported as Failure ("S3"), which may quote the helper's stderr.
 */
#include "platform/aws_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/aws_credential_json.hpp"
#include "platform/aws_ini.hpp"
#include "platform/failure.hpp"
#include "platform/fs.hpp"

extern char** environ;

namespace velmora::platform {
namespace {

constexpr size_t MAX_OUTPUT = 1024 * 1024;

struct Pipe {
    Fd read_end;
    Fd write_end;
};

// O_CLOEXEC keeps these descriptors from surviving the helper's exec; only the copies that dup2
// makes at 1 and 2 stay open there.
Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw Failure("S3", std::string("Cannot create a pipe: ") + std::strerror(errno));
    }
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Owns the spawn attribute and file-action objects for one posix_spawnp call.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// `words` must not be empty, since its first word is the program, looked up in PATH when it has no
// slash. Standard input is /dev/null, so a helper that asks for input gets end of file instead of
// waiting for it.
pid_t spawn_captured(const std::vector<std::string>& words, const Pipe& out, const Pipe& err) {
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out.write_end.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err.write_end.get(), 2);
    // Its own process group, so a timeout can stop the helper and its children.
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    // The pointers borrow from `words`, which outlives the call; the list must end with a null
    // pointer.
    std::vector<char*> argv;
    for (const std::string& word : words) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc =
        ::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
    // posix_spawnp returns the error number instead of setting errno, hence strerror(rc).
    if (rc != 0) {
        throw Failure("S3",
                      "Cannot start the credential_process " + words[0] + ": " + std::strerror(rc));
    }
    return pid;
}

struct ProcessRun {
    int status = -1;  // exit status, 128 + signal, or -1 when it timed out
    std::string out;
    std::string err;
};

// Reads both pipes until they close or the deadline passes; true when they closed.
bool drain(Fd& out, Fd& err, ProcessRun& run, std::chrono::steady_clock::time_point deadline) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open_count = 2;
    while (open_count > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A rest below one millisecond counts as 0 and ends the wait. A negative timeout must not
        // reach poll, which would then wait without end.
        if (left.count() <= 0) {
            return false;
        }
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[8192];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            // Past the limit, bytes are still read but dropped, so that a talkative helper does
            // not block on a full pipe. The test comes before the append, so a sink can end up to
            // 8191 bytes above MAX_OUTPUT.
            if (n > 0 && sinks[i]->size() < MAX_OUTPUT) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                // poll skips negative descriptors, so the other pipe can be awaited alone. The
                // caller's Fd still owns the real descriptor.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    return true;
}

ProcessRun run_with_timeout(const std::vector<std::string>& words, int timeout_sec) {
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    const pid_t pid = spawn_captured(words, out, err);
    // The parent's write ends must be closed before drain: while one is open, its pipe never
    // reports end of file.
    out.write_end = Fd();
    err.write_end = Fd();
    ProcessRun run;
    const bool finished =
        drain(out.read_end, err.read_end, run,
              std::chrono::steady_clock::now() + std::chrono::seconds(timeout_sec));
    // The negative pid addresses the process group made in spawn_captured, whose number is the
    // helper's pid. The waitpid below runs in either case and reaps the helper.
    if (!finished) {
        ::kill(-pid, SIGKILL);
    }
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    if (finished) {
        // An exit with 3 gives 3 and a death by signal 15 gives 143; after a timeout the status
        // keeps its -1.
        run.status =
            WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    }
    return run;
}

// For blank text find_last_not_of gives npos, and npos + 1 wraps to 0, so everything is erased.
// The limit counts the bytes before the added "...".
std::string trimmed(std::string text, size_t limit) {
    text.erase(text.find_last_not_of(" \t\r\n") + 1);
    text.erase(0, text.find_first_not_of(" \t\r\n"));
    return text.size() > limit ? text.substr(0, limit) + "..." : text;
}

// The parse is told not to throw and returns a discarded value for bad JSON. The version must be
// the integer 1: the string "1" and the number 1.0 are both refused.
void check_version(const std::string& out, const std::string& source) {
    const nlohmann::json answer = nlohmann::json::parse(out, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) {
        throw Failure("S3", source + " did not print a JSON object");
    }
    const auto version = answer.find("Version");
    if (version == answer.end() || !version->is_number_integer() || version->get<long>() != 1) {
        throw Failure("S3", source + " printed JSON without \"Version\": 1");
    }
}

}  // namespace

AwsCredentials credentials_from_process(const std::string& command_line, const std::string& profile,
                                        int timeout_sec) {
    const std::string source = "The credential_process of AWS profile \"" + profile + "\"";
    const std::vector<std::string> words = split_shell_words(command_line);
    if (words.empty()) {
        throw Failure("S3", source + " is empty");
    }
    const ProcessRun run = run_with_timeout(words, timeout_sec);
    // Tested first, because the -1 of a timeout would also pass for a nonzero exit status.
    if (run.status < 0) {
        throw Failure("S3", source + " did not finish within " + std::to_string(timeout_sec) +
                                " s and was stopped");
    }
    if (run.status != 0) {
        // Standard output is left out: it may hold credentials.
        throw Failure("S3", source + " exited with status " + std::to_string(run.status) + ": " +
                                trimmed(run.err, 1000));
    }
    // The helper exited with 0, so what it had to say about an unusable answer may stand only in
    // its stderr, which is added to the failure.
    try {
        check_version(run.out, source);
        return credentials_from_json(run.out, "SessionToken", source);
    } catch (const Failure& failure) {
        const std::string err = trimmed(run.err, 1000);
        throw Failure("S3",
                      std::string(failure.what()) + (err.empty() ? "" : "; its stderr: " + err));
    }
}

}  // namespace velmora::platform
