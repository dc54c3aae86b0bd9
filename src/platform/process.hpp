#pragma once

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

// Like run_passthrough, with standard output and error captured separately.
CapturedRun run_captured(const std::vector<std::string>& argv);

}  // namespace velmora::platform
