#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/fs.hpp"

namespace velmora::platform {

// Creates each directory of `paths` with its missing parents (mode 0755 whatever
// the umask, set on the new directory's descriptor) and checks every directory it
// created and each of `paths` itself (links to it followed): it must be owned by
// root or by the running user, and neither group nor others may write to it.
// Another account that can write there could plant links and files that this
// process would then open. A directory it creates is synced into its parent. Throws
// Failure ("FileSystem") naming the first directory that fails, with its owner and mode.
void require_private_directories(const std::vector<std::string>& paths);

// Opens the existing directory `path` (a link to it followed) and checks it as
// require_private_directories does. Throws Failure ("FileSystem") when it cannot
// be opened or is not private.
Fd open_private_directory(const std::string& path);

// Opens the entry `name` of directory `dir` with `flags` (O_NOFOLLOW, O_NONBLOCK and
// O_CLOEXEC added; `mode` on creation), through the directory's descriptor and
// without following a link at `name`. Throws Failure ("FileSystem") naming the path:
// "Refusing <path>: it is a symbolic link" for a link, "Refusing <path>: it is not
// a regular file" for anything else that is not one, errno's text otherwise (the
// errno is kept in the failure's text only; see open_entry_or_errno).
Fd open_entry(const std::string& dir, const std::string& name, int flags, mode_t mode = 0644);
// The same, but returns an invalid Fd with errno set when openat itself fails for
// another reason than a link (EEXIST for O_EXCL, ENOENT without O_CREAT), or when
// `dir` does not exist (ENOENT or ENOTDIR).
Fd open_entry_or_errno(const std::string& dir, const std::string& name, int flags,
                       mode_t mode = 0644);

// open_entry for a whole path: its directory part and its last component.
Fd open_path_no_follow(const std::string& path, int flags, mode_t mode = 0644);

// Sets the mode of the regular file `path` on its descriptor, never through a
// link (see open_entry).
void set_mode_no_follow(const std::string& path, mode_t mode);

// open_entry for a file that must also belong to the running user: a file of the
// installer's own (a lock, a record) that another account made is refused.
Fd open_own_entry(const std::string& dir, const std::string& name, int flags, mode_t mode = 0600);

// Replaces the file `name` of the private directory `dir` with `content`, whole:
// written beside it, synced, renamed over it (a link there is replaced, never
// followed) and, with `sync_dir`, the directory synced, so the old or the new content
// is on disk (without it, a power cut may leave the old content in its place).
void replace_own_file(const std::string& dir, const std::string& name, const std::string& content,
                      bool sync_dir = true);

// The content of the running user's regular file `name` of the private directory
// `dir`, or nullopt when there is none (nor the directory). Throws Failure when it cannot be read,
// is larger than a few KiB or is not such a file.
std::optional<std::string> read_own_file(const std::string& dir, const std::string& name);

// Removes the entry `name` of directory `dir` when it is a regular file owned by the
// running user (never a link, a directory or another account's file); nothing when
// there is no such entry. Throws Failure ("FileSystem") when it cannot, or when the
// entry is of another kind or owner.
void remove_own_file(const std::string& dir, const std::string& name);

}  // namespace velmora::platform
