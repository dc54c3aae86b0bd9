#pragma once

#include <string>
#include <vector>

#include "core/targets.hpp"

namespace velmora {

// Result of reading the arguments: a row of the target table, or the unknown
// value that was asked for.
struct TargetChoice {
    const Target* target = nullptr;
    std::string unknown;
};

// Reads the arguments after the program name; only the first "--target=" counts.
// Without one, the first row of the table is chosen.
TargetChoice choose_target(const std::vector<std::string>& args);
TargetChoice choose_target_in(const TargetTable& table, const std::vector<std::string>& args);

// Chooses the target from the process's arguments. An unknown name prints
// "Unknown target: <name>" to standard output and ends the process with status 1.
const Target& parse_target(int argc, char** argv);

}  // namespace velmora
