#pragma once

#include <functional>
#include <string>

namespace velmora::platform {

// Paths (files or whole trees) that must not outlive the process when it is
// stopped by SIGTERM, SIGINT or SIGHUP. Owners register on creation and
// unregister once they have removed or kept the path themselves.
void register_cleanup_path(const std::string& path);
// Runs `create`, which makes a file or directory and returns its path, and registers
// that path, so that no stop signal can be handled between the two.
std::string create_registered(const std::function<std::string()>& create);
void unregister_cleanup_path(const std::string& path);
bool is_registered_cleanup_path(const std::string& path);

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread (and so in every thread
// started later) and starts a thread that waits for them. On a signal it calls
// `on_signal` with the signal's name, removes every registered path and ends the
// process with status 128 + the signal number. Call once, before any other thread.
void install_stop_signal_cleanup(std::function<void(const std::string&)> on_signal);

}  // namespace velmora::platform
