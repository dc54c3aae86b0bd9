#pragma once

#include <optional>
#include <string>

#include "platform/fs.hpp"

namespace velmora::platform {

// Opens `path` as a directory that only this process's user (or root) can write;
// it must exist. Throws Failure ("FileSystem") when `path` is a symbolic link or
// not a directory, when another user owns it, or when group or others may write
// to it: a file inside such a directory could be planted or replaced by another
// user.
Fd open_own_directory(const std::string& path);

// Opens `name` inside the directory `dir` (from open_own_directory) with `flags`
// (O_NOFOLLOW and O_CLOEXEC are added, mode 0600 on creation). Throws Failure
// ("FileSystem") naming `path` when it cannot, or when the entry is a symbolic
// link, not a regular file or not this process's user's.
Fd open_own_file(const Fd& dir, const std::string& name, int flags, const std::string& path);

// Replaces the file `name` of the directory `dir_path` (see open_own_directory)
// with `content`, whole: written beside it, synced, renamed over it and the
// directory synced, so the old or the new content is on disk, never a mix.
void write_own_file(const std::string& dir_path, const std::string& name,
                    const std::string& content);

// The content of the file `name` of the directory `dir_path` (see
// open_own_directory), or nullopt when there is none. Throws Failure when it
// cannot be read or is not this user's regular file.
std::optional<std::string> read_own_file(const std::string& dir_path, const std::string& name);

// Removes the file `name` of the directory `dir_path`, if there is one, and syncs
// the directory. Throws Failure ("FileSystem") when it cannot.
void remove_own_file(const std::string& dir_path, const std::string& name);

// False only when `path` surely does not exist (lstat says ENOENT or ENOTDIR);
// a path that cannot be examined may exist.
bool entry_may_exist(const std::string& path);

}  // namespace velmora::platform
