#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "platform/failure.hpp"
#include "platform/fs.hpp"

extern char** environ;

namespace velmora::platform {
namespace {

[[noreturn]] void fail(const std::string& what, int err) {
    throw Failure("Process", what + ": " + std::strerror(err));
}

class SpawnActions {
  public:
    SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_{};
};

class SpawnAttributes {
  public:
    // The child starts with no blocked signals and default dispositions, whatever
    // the installer itself inherited from cron or set up (SIGTERM blocked for the
    // cleanup thread, SIGPIPE ignored, say).
    explicit SpawnAttributes(bool own_process_group) {
        ::posix_spawnattr_init(&attr_);
        sigset_t none;
        sigset_t all;
        ::sigemptyset(&none);
        ::sigfillset(&all);
        ::posix_spawnattr_setsigmask(&attr_, &none);
        ::posix_spawnattr_setsigdefault(&attr_, &all);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (own_process_group) {
            flags |= POSIX_SPAWN_SETPGROUP;
            ::posix_spawnattr_setpgroup(&attr_, 0);
        }
        ::posix_spawnattr_setflags(&attr_, flags);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
    const posix_spawnattr_t* get() const { return &attr_; }

  private:
    posix_spawnattr_t attr_{};
};

pid_t spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions,
            bool own_process_group) {
    if (argv.empty()) {
        throw Failure("Process", "Cannot start a program: empty command");
    }
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    SpawnAttributes attr(own_process_group);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], actions, attr.get(), args.data(), environ);
    if (rc != 0) {
        fail("Cannot start " + argv[0], rc);
    }
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            fail("Cannot wait for process " + std::to_string(pid), errno);
        }
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

struct Pipe {
    Fd read_end;
    Fd write_end;
};

Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        fail("Cannot create a pipe", errno);
    }
    return {Fd(fds[0]), Fd(fds[1])};
}

// One captured stream: what was kept, and whether more was dropped.
struct Sink {
    Fd fd;
    std::string* text;
    std::size_t limit;
    bool truncated = false;
};

// Reads one chunk from a readable stream; closes it at its end.
void read_chunk(Sink& sink) {
    char buffer[65536];
    const ssize_t n = ::read(sink.fd.get(), buffer, sizeof buffer);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) {
            return;
        }
        fail("Cannot read the output of a process", errno);
    }
    if (n == 0) {
        sink.fd = Fd();
        return;
    }
    const std::size_t room = sink.limit - sink.text->size();
    const auto size = static_cast<std::size_t>(n);
    sink.text->append(buffer, size < room ? size : room);
    sink.truncated = sink.truncated || size > room;
}

using Clock = std::chrono::steady_clock;

// Milliseconds for poll: -1 (no limit) without a deadline, else the time left,
// rounded up so a wait never ends just short of the deadline.
int poll_timeout(const std::optional<Clock::time_point>& deadline) {
    if (!deadline) {
        return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}

// Drains both pipes together, so a child that fills one of them while the
// other is being waited on cannot block forever. False when the deadline came
// first.
bool drain(Sink& out, Sink& err, const std::optional<Clock::time_point>& deadline) {
    while (out.fd || err.fd) {
        if (deadline && Clock::now() >= *deadline) {
            return false;
        }
        pollfd fds[2] = {{out.fd ? out.fd.get() : -1, POLLIN, 0},
                         {err.fd ? err.fd.get() : -1, POLLIN, 0}};
        if (::poll(fds, 2, poll_timeout(deadline)) < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("Cannot wait for the output of a process", errno);
        }
        if (fds[0].revents != 0) {
            read_chunk(out);
        }
        if (fds[1].revents != 0) {
            read_chunk(err);
        }
    }
    return true;
}

void note_truncation(const Sink& sink) {
    if (sink.truncated) {
        sink.text->append("\n[output truncated after " + std::to_string(sink.limit) + " bytes]\n");
    }
}

}  // namespace

int run_passthrough(const std::vector<std::string>& argv) {
    return wait_for(spawn(argv, nullptr, false));
}

CapturedRun run_captured(const std::vector<std::string>& argv, const CaptureOptions& options) {
    Pipe out_pipe = make_pipe();
    Pipe err_pipe = make_pipe();
    SpawnActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), out_pipe.write_end.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), err_pipe.write_end.get(), STDERR_FILENO);
    const pid_t pid = spawn(argv, actions.get(), options.own_process_group);
    // Only the child may hold the write ends, or the reads below never see an end.
    out_pipe.write_end = Fd();
    err_pipe.write_end = Fd();
    // The child stays unreaped until after any kill, so its pid (and group id)
    // cannot have passed to another process.
    const pid_t target = options.own_process_group ? -pid : pid;
    std::optional<Clock::time_point> deadline;
    if (options.timeout.count() > 0) {
        deadline = Clock::now() + options.timeout;
    }

    CapturedRun run;
    Sink out{std::move(out_pipe.read_end), &run.out, options.max_output_bytes};
    Sink err{std::move(err_pipe.read_end), &run.err, options.max_output_bytes};
    try {
        run.timed_out = !drain(out, err, deadline);
    } catch (...) {
        ::kill(target, SIGKILL);
        wait_for(pid);
        throw;
    }
    if (run.timed_out) {
        ::kill(target, SIGKILL);
    }
    run.status = wait_for(pid);
    note_truncation(out);
    note_truncation(err);
    return run;
}

CapturedRun run_captured(const std::vector<std::string>& argv) {
    return run_captured(argv, CaptureOptions{});
}

}  // namespace velmora::platform
