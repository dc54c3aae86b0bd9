#pragma once

#include <functional>
#include <optional>
#include <string>

namespace velmora::platform {

// Paths (files or whole trees) that must not outlive the process when it is
// stopped by SIGTERM, SIGINT or SIGHUP. Owners register on creation and
// unregister once they have removed or kept the path themselves.
// create_registered runs `create`, which makes a file or directory and returns its
// path, and registers that path, so that no stop signal can be handled between the two.
std::string create_registered(const std::function<std::string()>& create);
void unregister_cleanup_path(const std::string& path);
// Runs `move`, which moves the registered `path` elsewhere and returns where, or
// returns nothing when it did not move it, and registers the new path in the old
// one's place: a stop signal removes one or the other, never neither.
std::optional<std::string> move_registered(const std::string& path,
                                           const std::function<std::optional<std::string>()>& move);
[[nodiscard]] bool is_registered_cleanup_path(const std::string& path);

// Makes one output of the run (a log line, a failure report put in place) unless
// the process is being stopped: then the calling thread waits, without making
// it, for the signal thread to end the process. No stop begins while `output`
// runs, so every output of a stopped run comes before its signal line, and
// nothing a stop's removals set off afterwards (a failure, a report) comes out.
void output_unless_stopping(const std::function<void()>& output);

// Ends the process with `status` through exit(), unless a stop is under way (then
// waits for it to end the process with its own status). A stop signal that
// arrives from here on is not handled: the run has made all its outputs.
[[noreturn]] void end_process(int status);

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread (and so in every thread
// started later) and starts a thread that waits for them. On a signal it holds
// every other thread at its next output (output_unless_stopping), removes every
// registered path, calls `on_signal` with the signal's name (its outputs are not
// held) and ends the process with status 128 + the signal number. Call once,
// before any other thread.
void install_stop_signal_cleanup(std::function<void(const std::string&)> on_signal);

}  // namespace velmora::platform
