#pragma once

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
};

// Most bytes kept of each captured stream; the rest is read and dropped, and a
// note saying so ends the kept text.
inline constexpr std::size_t CAPTURE_LIMIT = 16 * 1024 * 1024;

// Like run_passthrough, with standard output and error captured separately as
// they are (bytes untouched) and standard input read from /dev/null.
CapturedRun run_captured(const std::vector<std::string>& argv);

}  // namespace velmora::platform
