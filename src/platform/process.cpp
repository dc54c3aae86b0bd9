#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
    // the installer itself inherited from cron or set up (SIGPIPE ignored, say).
    SpawnAttributes() {
        ::posix_spawnattr_init(&attr_);
        sigset_t none;
        sigset_t all;
        ::sigemptyset(&none);
        ::sigfillset(&all);
        ::posix_spawnattr_setsigmask(&attr_, &none);
        ::posix_spawnattr_setsigdefault(&attr_, &all);
        ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
    const posix_spawnattr_t* get() const { return &attr_; }

  private:
    posix_spawnattr_t attr_{};
};

pid_t spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions) {
    if (argv.empty()) {
        throw Failure("Process", "Cannot start a program: empty command");
    }
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    SpawnAttributes attr;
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
    const std::size_t room = CAPTURE_LIMIT - sink.text->size();
    const auto size = static_cast<std::size_t>(n);
    sink.text->append(buffer, size < room ? size : room);
    sink.truncated = sink.truncated || size > room;
}

// Drains both pipes together, so a child that fills one of them while the
// other is being waited on cannot block forever.
void drain(Sink& out, Sink& err) {
    while (out.fd || err.fd) {
        pollfd fds[2] = {{out.fd ? out.fd.get() : -1, POLLIN, 0},
                         {err.fd ? err.fd.get() : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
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
}

void note_truncation(const Sink& sink) {
    if (sink.truncated) {
        sink.text->append("\n[output truncated after " + std::to_string(CAPTURE_LIMIT) +
                          " bytes]\n");
    }
}

}  // namespace

int run_passthrough(const std::vector<std::string>& argv) {
    return wait_for(spawn(argv, nullptr));
}

CapturedRun run_captured(const std::vector<std::string>& argv) {
    Pipe out_pipe = make_pipe();
    Pipe err_pipe = make_pipe();
    SpawnActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), out_pipe.write_end.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), err_pipe.write_end.get(), STDERR_FILENO);
    const pid_t pid = spawn(argv, actions.get());
    // Only the child may hold the write ends, or the reads below never see an end.
    out_pipe.write_end = Fd();
    err_pipe.write_end = Fd();

    CapturedRun run;
    Sink out{std::move(out_pipe.read_end), &run.out};
    Sink err{std::move(err_pipe.read_end), &run.err};
    try {
        drain(out, err);
    } catch (...) {
        out.fd = Fd();
        err.fd = Fd();
        wait_for(pid);
        throw;
    }
    run.status = wait_for(pid);
    note_truncation(out);
    note_truncation(err);
    return run;
}

}  // namespace velmora::platform
