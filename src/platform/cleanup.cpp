#include "platform/cleanup.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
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
// outputs, and once it has begun no other thread makes another one.
struct OutputState {
    std::recursive_mutex mutex;
    bool stopping = false;  // a stop signal is being handled
    bool ending = false;    // the process ends with its own status
};

OutputState& output_state() {
    static auto* state = new OutputState;
    return *state;
}

// Set on the thread that handles a stop: its own outputs are never held.
thread_local bool on_stop_thread = false;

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

// Marks the stop as begun unless the process is already ending with its own
// status. Returns whether it was marked.
bool begin_stop() {
    OutputState& state = output_state();
    std::lock_guard lock(state.mutex);
    if (state.ending) {
        return false;
    }
    state.stopping = true;
    return true;
}

}  // namespace

void register_cleanup_path(const std::string& path) {
    std::lock_guard lock(registry_mutex());
    registry().insert(path);
}

std::string create_registered(const std::function<std::string()>& create) {
    std::lock_guard lock(registry_mutex());
    std::string path = create();
    registry().insert(path);
    return path;
}

void unregister_cleanup_path(const std::string& path) {
    std::lock_guard lock(registry_mutex());
    registry().erase(path);
}

void output_unless_stopping(const std::function<void()>& output) {
    if (on_stop_thread) {
        output();
        return;
    }
    OutputState& state = output_state();
    std::unique_lock lock(state.mutex);
    if (state.stopping) {
        lock.unlock();
        wait_for_the_end();
    }
    output();
}

void end_process(int status) {
    OutputState& state = output_state();
    state.mutex.lock();
    if (state.stopping) {
        state.mutex.unlock();
        wait_for_the_end();
    }
    // Held to the end: a stop signal from now on finds the process ending and
    // leaves it its status, and the signal thread stays away from the static
    // objects that exit() destroys.
    state.ending = true;
    std::exit(status);
}

void install_stop_signal_cleanup(std::function<void(const std::string&)> on_signal) {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The waiting thread runs for the life of the process; the main thread never
    // joins it, and exit() does not wait for it.
    std::thread([set, on_signal = std::move(on_signal)] {
        int signal_number = 0;
        while (sigwait(&set, &signal_number) != 0) {
        }
        if (!begin_stop()) {
            wait_for_the_end();
        }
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
        ::_exit(128 + signal_number);
    }).detach();
}

}  // namespace velmora::platform
