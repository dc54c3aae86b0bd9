#pragma once

#include <string>

#include "platform/fs.hpp"

namespace velmora::platform {

// Where the per-target run locks live: a directory only root can write.
inline constexpr const char* RUN_LOCK_DIR = "/run/velmora-installer";

// Takes an exclusive, non-blocking lock on `dir`/velmora-installer-<name>.lock
// (the directory is created, mode 0755, if missing). Returns an empty Fd when
// another process holds it; the lock lasts as long as the returned Fd, and dies
// with the process. Throws Failure ("FileSystem") when the lock file cannot be
// opened, and refuses a directory or lock file that is a symbolic link, is not
// root's, or (the directory) may be written by group or others.
Fd try_lock_run(const std::string& dir, const std::string& name);

}  // namespace velmora::platform
