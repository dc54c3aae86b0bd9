#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmora {

// Result of reading the arguments: a target name from TARGETS, or the unknown
// value that was asked for.
struct TargetChoice {
    std::optional<std::string> target;
    std::string unknown;
};

// Reads the arguments after the program name; only the first "--target=" counts.
TargetChoice choose_target(const std::vector<std::string>& args);

// Chooses the target from the process's arguments. An unknown name prints
// "Unknown target: <name>" to standard output and ends the process with status 1.
std::string parse_target(int argc, char** argv);

}  // namespace velmora
