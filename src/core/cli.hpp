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
// Without one, the first row of `table` (a run passes TARGETS) is chosen.
TargetChoice choose_target(const TargetTable& table, const std::vector<std::string>& args);

// What the command line asks for. An argument that is exactly "--help" or "-h"
// asks for the usage text, one that is "--version" for the version; either wins
// wherever it stands. Otherwise "--check" asks for the read-only check of what a
// run would do; anything else is an install run.
enum class RunMode { install, check, help, version };
RunMode choose_mode(int argc, char** argv);

// The text printed for "--help": the forms of the command line, the targets, the
// files, the exit statuses and where the log is.
std::string usage_text();
// "velmora-installer <version>", printed for "--version".
std::string version_text();

// Chooses the target of TARGETS from the process's arguments. For an unknown name
// the caller prints "Unknown target: <name>" to standard output and ends the run
// with status 1.
TargetChoice parse_target(int argc, char** argv);

}  // namespace velmora
