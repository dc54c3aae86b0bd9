#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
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

// An entry ("NAME=value") left out of a `without_aws` environment.
bool is_aws_variable(const char* entry) {
    return std::strncmp(entry, "AWS_", 4) == 0;
}

// The environment handed to a child, as the array posix_spawn takes.
class ChildEnv {
  public:
    explicit ChildEnv(ChildEnvironment kind) {
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            if (kind == ChildEnvironment::inherited || !is_aws_variable(*entry)) {
                entries_.push_back(*entry);
            }
        }
        entries_.push_back(nullptr);
    }
    char* const* get() const { return entries_.data(); }

  private:
    std::vector<char*> entries_;
};

pid_t spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions,
            const RunOptions& options) {
    if (argv.empty()) {
        throw Failure(FailureKind::Process, "Cannot start a program: empty command");
    }
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    SpawnAttributes attr(options.own_process_group);
    const ChildEnv env(options.environment);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], actions, attr.get(), args.data(), env.get());
    if (rc != 0) {
        throw_errno(FailureKind::Process, "Cannot start " + argv[0], rc);
    }
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw_errno(FailureKind::Process, "Cannot wait for process " + std::to_string(pid));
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
        throw_errno(FailureKind::Process, "Cannot create a pipe");
    }
    return {Fd(fds[0]), Fd(fds[1])};
}

// One captured stream: what was kept, and whether more was dropped.
struct Sink {
    Fd fd;
    std::string* text;
    std::size_t limit;
    bool keep_end = false;
    bool truncated = false;
    std::size_t dropped = 0;  // from the front, with keep_end
};

// With keep_end the text holds at most twice the limit between trims, so that
// dropping its front costs little per byte read.
void trim_front(Sink& sink, std::size_t allowed) {
    if (sink.text->size() > allowed) {
        const std::size_t excess = sink.text->size() - sink.limit;
        sink.text->erase(0, excess);
        sink.dropped += excess;
    }
}

// Reads one chunk from a readable stream; closes it at its end.
void read_chunk(Sink& sink) {
    char buffer[65536];
    const ssize_t n = ::read(sink.fd.get(), buffer, sizeof buffer);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) {
            return;
        }
        throw_errno(FailureKind::Process, "Cannot read the output of a process");
    }
    if (n == 0) {
        sink.fd = Fd();
        return;
    }
    const auto size = static_cast<std::size_t>(n);
    if (sink.keep_end) {
        sink.text->append(buffer, size);
        trim_front(sink, 2 * sink.limit);
        return;
    }
    const std::size_t room = sink.limit - sink.text->size();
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

// True once `pid` has ended; it stays unreaped (a zombie), so neither its pid nor
// its group id can pass to another process meanwhile.
bool has_exited(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR) {
            throw_errno(FailureKind::Process, "Cannot wait for process " + std::to_string(pid));
        }
    }
    return info.si_pid == pid;
}

// A descriptor that becomes readable when `pid` ends; empty where the kernel has
// none, and then the wait below looks again every few milliseconds.
Fd exit_watch(pid_t pid) {
#ifdef SYS_pidfd_open
    return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
    return Fd();
#endif
}

constexpr int POLL_STEP_MS = 20;

// Waits for the child to end and its output (when captured) to close, reading
// both streams together so a child that fills one while the other is read cannot
// block forever. Once the child has ended, what is left of its own group is
// killed. False when the deadline came first; the child is then still unreaped.
bool supervise(pid_t pid, Sink* out, Sink* err, const RunOptions& options,
               const std::optional<Clock::time_point>& deadline) {
    const Fd watch = exit_watch(pid);
    bool exited = false;
    for (;;) {
        if (!exited && has_exited(pid)) {
            exited = true;
            if (options.own_process_group) {
                ::kill(-pid, SIGKILL);
            }
        }
        const bool out_open = out != nullptr && out->fd;
        const bool err_open = err != nullptr && err->fd;
        if (exited && !out_open && !err_open) {
            return true;
        }
        if (deadline && Clock::now() >= *deadline) {
            return false;
        }
        pollfd fds[3] = {{out_open ? out->fd.get() : -1, POLLIN, 0},
                         {err_open ? err->fd.get() : -1, POLLIN, 0},
                         {!exited && watch ? watch.get() : -1, POLLIN, 0}};
        int timeout = poll_timeout(deadline);
        if (!exited && !watch && (timeout < 0 || timeout > POLL_STEP_MS)) {
            timeout = POLL_STEP_MS;
        }
        if (::poll(fds, 3, timeout) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno(FailureKind::Process, "Cannot wait for the output of a process");
        }
        if (fds[0].revents != 0) {
            read_chunk(*out);
        }
        if (fds[1].revents != 0) {
            read_chunk(*err);
        }
    }
}

std::optional<Clock::time_point> deadline_after(std::chrono::milliseconds timeout) {
    if (timeout.count() <= 0) {
        return std::nullopt;
    }
    return Clock::now() + timeout;
}

// Supervises a started child to its end: on the deadline or a failure it is
// killed (its group with it when it has one), and it is reaped on every way out.
bool finish(pid_t pid, Sink* out, Sink* err, const RunOptions& options, int& status) {
    const auto deadline = deadline_after(options.timeout);
    const pid_t target = options.own_process_group ? -pid : pid;
    bool in_time = false;
    try {
        in_time = supervise(pid, out, err, options, deadline);
    } catch (...) {
        ::kill(target, SIGKILL);
        wait_for(pid);
        throw;
    }
    if (!in_time) {
        ::kill(target, SIGKILL);
    }
    status = wait_for(pid);
    return in_time;
}

void note_truncation(Sink& sink) {
    if (sink.keep_end) {
        trim_front(sink, sink.limit);
        if (sink.dropped > 0) {
            sink.text->insert(0, "[output truncated: the first " + std::to_string(sink.dropped) +
                                     " bytes were dropped, the last " + std::to_string(sink.limit) +
                                     " kept]\n");
        }
        return;
    }
    if (sink.truncated) {
        sink.text->append("\n[output truncated after " + std::to_string(sink.limit) + " bytes]\n");
    }
}

}  // namespace

PassthroughRun run_passthrough(const std::vector<std::string>& argv, const RunOptions& options) {
    const pid_t pid = spawn(argv, nullptr, options);
    PassthroughRun run;
    run.timed_out = !finish(pid, nullptr, nullptr, options, run.status);
    return run;
}

CapturedRun run_captured(const std::vector<std::string>& argv, const CaptureOptions& options) {
    Pipe out_pipe = make_pipe();
    Pipe err_pipe = make_pipe();
    SpawnActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), out_pipe.write_end.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), err_pipe.write_end.get(), STDERR_FILENO);
    const pid_t pid = spawn(argv, actions.get(), options);
    // Only the child may hold the write ends, or the reads below never see an end.
    out_pipe.write_end = Fd();
    err_pipe.write_end = Fd();

    CapturedRun run;
    Sink out{std::move(out_pipe.read_end), &run.out, options.max_output_bytes, options.keep_end};
    Sink err{std::move(err_pipe.read_end), &run.err, options.max_output_bytes, options.keep_end};
    run.timed_out = !finish(pid, &out, &err, options, run.status);
    note_truncation(out);
    note_truncation(err);
    return run;
}

}  // namespace velmora::platform
