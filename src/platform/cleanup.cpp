#include "platform/cleanup.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "platform/fs.hpp"

namespace velmora::platform {
namespace {

// The state below is never destroyed: the signal thread may still reach it while
// the process ends.
std::mutex& registry_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::set<std::string>& registry() {
    static auto* paths = new std::set<std::string>;
    return *paths;
}

// Orders the process's outputs against a stop: a stop begins only between two
// outputs, and once it has begun no other thread makes another one. A stop
// signal counts from the moment it is pending, not only once the signal thread
// has taken it: a child stopped by the same signal sent to the process group can
// end, and its failure reach an output, before the signal thread wakes up. The
// signal thread takes a signal only while it holds the mutex, so a signal is
// always either pending or `stopping` is set.
struct OutputState {
    std::recursive_timed_mutex mutex;
    std::atomic<bool> stopping = false;  // a stop signal has been taken
    std::atomic<bool> ending = false;    // end_process has begun: no more outputs
};

// How long a stop waits for an output in progress to end before it goes on
// without it: an output stuck on a hung disk or a full pipe must not keep the
// process, and so its run lock, alive for good.
constexpr std::chrono::seconds OUTPUT_WAIT_LIMIT{10};

OutputState& output_state() {
    static auto* state = new OutputState;
    return *state;
}

// Set on the thread that handles a stop: its own outputs are never held.
thread_local bool on_stop_thread = false;

// How many outputs the calling thread is inside of. An output made inside
// another (the report's log line) already holds the mutex, so no stop can have
// begun since the outer one started: it never waits.
thread_local int output_depth = 0;

[[noreturn]] void wait_for_the_end() {
    for (;;) {
        ::pause();
    }
}

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

// Another thread may still be adding entries to a scratch directory (an unpack
// in progress) until it reaches its next output: a pass that leaves the tree
// behind is repeated, a bounded number of times.
void remove_while_filled(const std::string& path) {
    for (int pass = 0; pass < 100; ++pass) {
        remove_tree_quietly(path);
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
            return;
        }
    }
}

// Whether a stop signal has been taken or waits to be. Call with the mutex held.
bool stop_under_way(const OutputState& state) {
    if (state.stopping) {
        return true;
    }
    sigset_t pending;
    sigemptyset(&pending);
    if (::sigpending(&pending) != 0) {
        return false;
    }
    return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1 ||
           sigismember(&pending, SIGHUP) == 1;
}

// Ends the process the way the signal's default action would, so that a parent
// sees a death by that signal; _exit with the shell's status should it survive.
[[noreturn]] void die_of(int signal_number) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    ::raise(signal_number);  // pending in this thread until unblocked
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::_exit(128 + signal_number);
}

// Waits for a stop signal and takes it, marking the stop as begun. Returns its
// number. The signal is taken between two outputs, or, when an output has not
// ended within OUTPUT_WAIT_LIMIT, in the middle of it.
int take_stop_signal(int signal_fd) {
    OutputState& state = output_state();
    for (;;) {
        pollfd ready{signal_fd, POLLIN, 0};
        if (::poll(&ready, 1, -1) < 0) {
            continue;  // EINTR
        }
        std::unique_lock lock(state.mutex, std::defer_lock);
        const bool between_outputs = lock.try_lock_for(OUTPUT_WAIT_LIMIT);
        signalfd_siginfo info{};
        if (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            const int signal_number = static_cast<int>(info.ssi_signo);
            if (!between_outputs && state.ending) {
                // exit() is stuck (its flush of a blocked pipe): every output
                // was made, nothing is left to remove or to say.
                die_of(signal_number);
            }
            state.stopping = true;
            return signal_number;
        }
    }
}

}  // namespace

std::string create_registered(const std::function<std::string()>& create) {
    std::lock_guard lock(registry_mutex());
    std::string path = create();
    registry().insert(path);
    return path;
}

std::optional<std::string> move_registered(
    const std::string& path, const std::function<std::optional<std::string>()>& move) {
    std::lock_guard lock(registry_mutex());
    std::optional<std::string> moved = move();
    if (moved) {
        registry().erase(path);
        registry().insert(*moved);
    }
    return moved;
}

void unregister_cleanup_path(const std::string& path) {
    std::lock_guard lock(registry_mutex());
    registry().erase(path);
}

bool is_registered_cleanup_path(const std::string& path) {
    std::lock_guard lock(registry_mutex());
    return registry().count(path) != 0;
}

void output_unless_stopping(const std::function<void()>& output) {
    if (on_stop_thread || output_depth > 0) {
        output();
        return;
    }
    OutputState& state = output_state();
    std::unique_lock lock(state.mutex);
    if (stop_under_way(state)) {
        lock.unlock();
        wait_for_the_end();
    }
    ++output_depth;
    try {
        output();
    } catch (...) {
        --output_depth;
        throw;
    }
    --output_depth;
}

void end_process(int status) {
    OutputState& state = output_state();
    state.mutex.lock();
    if (stop_under_way(state)) {
        state.mutex.unlock();
        wait_for_the_end();
    }
    state.ending = true;
    // Held to the end: a stop signal from now on is never taken, so the process
    // keeps its status, and the signal thread stays away from the static objects
    // that exit() destroys.
    std::exit(status);
}

void install_stop_signal_cleanup(std::function<void(const std::string&)> on_signal) {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Readable while a stop signal is pending; reading takes it.
    const int signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signal_fd < 0) {
        throw std::system_error(errno, std::generic_category(), "signalfd");
    }
    // The waiting thread runs for the life of the process; the main thread never
    // joins it, and exit() does not wait for it.
    std::thread([signal_fd, on_signal = std::move(on_signal)] {
        const int signal_number = take_stop_signal(signal_fd);
        on_stop_thread = true;
        // Holding the lock keeps the other threads from registering new paths
        // while they are being removed; _exit() then ends every thread at once.
        registry_mutex().lock();
        for (const auto& path : registry()) {
            remove_while_filled(path);
        }
        on_signal(signal_number == SIGTERM  ? "SIGTERM"
                  : signal_number == SIGINT ? "SIGINT"
                                            : "SIGHUP");
        die_of(signal_number);
    }).detach();
}

}  // namespace velmora::platform
