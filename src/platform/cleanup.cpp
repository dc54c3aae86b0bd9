#include "platform/cleanup.hpp"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "platform/fs.hpp"

namespace velmora::platform {
namespace {

std::mutex& registry_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::set<std::string>& registry() {
    static std::set<std::string> paths;
    return paths;
}

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

// The main thread goes on while the paths are removed and may still be adding
// entries to a scratch directory (an unpack in progress): a pass that leaves the
// tree behind is repeated, a bounded number of times.
void remove_while_filled(const std::string& path) {
    for (int pass = 0; pass < 100; ++pass) {
        remove_tree_quietly(path);
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
            return;
        }
    }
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

bool is_registered_cleanup_path(const std::string& path) {
    std::lock_guard lock(registry_mutex());
    return registry().count(path) != 0;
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
        // Holding the lock keeps the main thread from registering new paths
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
