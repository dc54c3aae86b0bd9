#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace velmora::platform {

// Runs argv[0] found through PATH (no shell) with the process's standard streams
// passed through, waits for it and returns its exit status (128 + signal when it
// was killed). Throws Failure ("Process") when it cannot be started.
int run_passthrough(const std::vector<std::string>& argv);

struct CapturedRun {
    int status = 0;
    std::string out;
    std::string err;
    bool timed_out = false;  // killed at the deadline; out and err hold what came before
};

// Most bytes kept of each captured stream by default; the rest is read and
// dropped, and a note saying so ends the kept text.
inline constexpr std::size_t CAPTURE_LIMIT = 16 * 1024 * 1024;

struct CaptureOptions {
    std::chrono::milliseconds timeout{0};  // 0: wait as long as it takes
    std::size_t max_output_bytes = CAPTURE_LIMIT;
    // The child leads a process group of its own, so a timeout kills it together
    // with everything it started.
    bool own_process_group = false;
};

// Like run_passthrough, with standard output and error captured separately as
// they are (bytes untouched) and standard input read from /dev/null. A run still
// going at the timeout (output still open counts) is killed with SIGKILL, its
// whole group when it has its own, and comes back with `timed_out` set.
CapturedRun run_captured(const std::vector<std::string>& argv, const CaptureOptions& options);
CapturedRun run_captured(const std::vector<std::string>& argv);

}  // namespace velmora::platform
