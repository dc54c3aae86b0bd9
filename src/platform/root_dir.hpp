#pragma once

#include <string>

#include "platform/fs.hpp"

namespace velmora::platform {

// Opens `path` as a directory that only root can write, creating it (mode 0755,
// less the umask) when it is missing; its parent must exist. Throws Failure
// ("FileSystem") when `path` is a symbolic link or not a directory, or when it is
// not owned by root or group or others may write to it: a file inside such a
// directory could be planted or replaced by another user.
Fd open_root_only_directory(const std::string& path);

// Opens `name` inside the directory `dir` (from open_root_only_directory) with
// `flags` (O_NOFOLLOW and O_CLOEXEC are added, mode 0600 on creation). Throws
// Failure ("FileSystem") naming `path` when it cannot, or when the entry is a
// symbolic link, not a regular file or not owned by root.
Fd open_root_owned_file(const Fd& dir, const std::string& name, int flags, const std::string& path);

// Writes `content` as the file `name` of the root-only directory `dir_path` and
// syncs file and directory, so the file is on disk when this returns.
void write_root_only_file(const std::string& dir_path, const std::string& name,
                          const std::string& content);

// Removes the file `name` of the root-only directory `dir_path`, if there is one,
// and syncs the directory. Throws Failure ("FileSystem") when it cannot.
void remove_root_only_file(const std::string& dir_path, const std::string& name);

// False only when `path` surely does not exist (lstat says ENOENT or ENOTDIR);
// a path that cannot be examined may exist.
bool entry_may_exist(const std::string& path);

}  // namespace velmora::platform
