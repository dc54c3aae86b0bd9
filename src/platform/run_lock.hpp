#pragma once

#include <string>

#include "platform/fs.hpp"

namespace velmora::platform {

// Takes an exclusive, non-blocking lock on the file `name` of the directory `dir`
// (created when missing). Returns an empty Fd when another process holds it; the
// lock lasts as long as the returned Fd, and dies with the process. Throws
// Failure ("FileSystem") when the lock file cannot be opened, and refuses a
// directory or lock file that another user could have planted or may replace (see
// private_dir.hpp).
[[nodiscard]] Fd try_lock_run(const std::string& dir, const std::string& name);

}  // namespace velmora::platform
