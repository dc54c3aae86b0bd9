#pragma once

#include <string>

#include "platform/fs.hpp"

namespace velmora::platform {

// Where the per-target run locks live.
inline constexpr const char* RUN_LOCK_DIR = "/run/lock";

// Takes an exclusive, non-blocking lock on `dir`/velmora-installer-<name>.lock
// (the directory is created if missing). Returns an empty Fd when another process
// holds it; the lock lasts as long as the returned Fd, and dies with the process.
// Throws Failure ("FileSystem") when the lock file cannot be opened.
Fd try_lock_run(const std::string& dir, const std::string& name);

}  // namespace velmora::platform
