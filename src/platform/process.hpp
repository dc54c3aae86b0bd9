#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace velmora::platform {

// What a child's environment holds.
enum class ChildEnvironment {
    // The installer's own, less every AWS_ variable: system tools have no use for
    // AWS settings, and some of them (keys, tokens) are secrets.
    without_aws,
    // The installer's own as it stands (a credential_process helper gets this).
    inherited,
};

struct RunOptions {
    // How long the child may take, its output and its exit included; 0: no limit.
    // A child still running then is killed with SIGKILL (its whole group when it
    // has its own) and reaped.
    std::chrono::milliseconds timeout{0};
    // The child leads a process group of its own: a timeout kills it together with
    // everything it started, and whatever of its group is still running once it
    // has exited is killed too.
    bool own_process_group = true;
    ChildEnvironment environment = ChildEnvironment::without_aws;
};

struct PassthroughRun {
    int status = 0;  // exit status, 128 + signal when killed
    bool timed_out = false;
};

// Runs argv[0] found through PATH (no shell) with the process's standard streams
// passed through and waits for it within the options' limit (none by default).
// Throws Failure ("Process") when it cannot be started.
PassthroughRun run_passthrough(const std::vector<std::string>& argv,
                               const RunOptions& options = {});

struct CapturedRun {
    int status = 0;
    std::string out;
    std::string err;
    bool timed_out = false;  // killed at the deadline; out and err hold what came before
};

// Most bytes kept of each captured stream by default; the rest is read and
// dropped, and a note saying so ends the kept text.
inline constexpr std::size_t CAPTURE_LIMIT = 16 * 1024 * 1024;

struct CaptureOptions : RunOptions {
    std::size_t max_output_bytes = CAPTURE_LIMIT;
    // Keep the last `max_output_bytes` of each stream instead of the first; a note
    // saying how many bytes were dropped then starts the kept text.
    bool keep_end = false;
};

// Like run_passthrough, with standard output and error captured separately as
// they are (bytes untouched) and standard input read from /dev/null. A run still
// going at the timeout (its output still open counts, also when held by what it
// started) is killed and comes back with `timed_out` set.
CapturedRun run_captured(const std::vector<std::string>& argv, const CaptureOptions& options = {});

}  // namespace velmora::platform
