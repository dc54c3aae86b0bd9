/*
 * Creates and checks directories that only root or the running user may write to, and opens,
 * replaces and removes entries in them. check_private holds the rule on owner and mode for both
 * creating and opening a directory. Files go through open_entry_or_errno, which refuses links and
 * anything but regular files; open_entry turns its remaining errors into Failure, and
 * open_own_entry adds the test of the owner. Checks after an open use the descriptor, so a name
 * changed meanwhile cannot alter what was checked.
 */
#include "platform/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/atomic_file.hpp"
#include "platform/failure.hpp"

namespace velmora::platform {
namespace {

constexpr mode_t DIRECTORY_MODE = 0755;

// The mask drops the file type bits: 040775 gives "0775". Four digits at most fit the buffer with
// their NUL.
std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

void check_private(const Fd& dir, const std::string& path) {
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) {
        throw_errno(FailureKind::FileSystem, "Cannot examine directory " + path);
    }
    const uid_t self = ::geteuid();
    if (st.st_uid != 0 && st.st_uid != self) {
        throw Failure(FailureKind::FileSystem,
                      "Refusing directory " + path + ": owned by uid " + std::to_string(st.st_uid) +
                          ", neither root nor the running user (uid " + std::to_string(self) + ")");
    }
    // One write bit is enough to refuse: 0775 has the group's, 0755 has neither.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        throw Failure(FailureKind::FileSystem, "Refusing directory " + path + ": mode " +
                                                   octal(st.st_mode) +
                                                   " lets group or others write to it");
    }
}

// Walks `path` from "/" (or the working directory), creating what is missing.
void require_private_directory(const std::string& path) {
    // `walked` is the path so far, for messages. It starts empty for an absolute path so that
    // adding "/var" gives "/var", not "//var". front() needs a path that is not empty, which
    // require_private_directories ensures.
    std::string walked = path.front() == '/' ? "" : ".";
    Fd dir(::open(path.front() == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        throw_errno(FailureKind::FileSystem, "Cannot open directory " + path);
    }
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        end = end == std::string::npos ? path.size() : end;
        const std::string part = path.substr(start, end - start);
        start = end + 1;
        // Repeated slashes give empty parts: "/var//lib/" splits into "", "var", "" and "lib", and
        // only the two names are walked.
        if (part.empty() || part == ".") {
            continue;
        }
        const std::string parent = walked.empty() ? "/" : walked;
        walked += "/" + part;
        // Creating first and accepting EEXIST leaves no gap between a test and the creation.
        // `created` then decides how the part is opened and whether its mode is set.
        const bool created = ::mkdirat(dir.get(), part.c_str(), DIRECTORY_MODE) == 0;
        if (!created && errno != EEXIST) {
            throw_errno(FailureKind::FileSystem, "Cannot create directory " + walked);
        }
        // A directory made here is opened without following a link: another entry
        // could have taken its name in between.
        Fd next(::openat(dir.get(), part.c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC | (created ? O_NOFOLLOW : 0)));
        if (!next) {
            throw_errno(FailureKind::FileSystem, "Cannot open directory " + walked);
        }
        if (created) {
            // mkdirat filters the mode through the umask: with 077 the directory would be 0700.
            // fchmod sets 0755 whatever the umask is.
            if (::fchmod(next.get(), DIRECTORY_MODE) != 0) {
                throw_errno(FailureKind::FileSystem, "Cannot set mode of " + walked);
            }
            check_private(next, walked);
            // The new entry reaches the disk with its parent: files synced into
            // the directory later (the install record) are lost with it otherwise.
            sync_directory(dir, parent);
        }
        // Comes after the sync above, which needs `dir` to be still the parent. The next part is
        // then looked up under this descriptor, not by its full path.
        dir = std::move(next);
    }
    // Covers a final directory that existed before, which the check inside the loop skips.
    check_private(dir, path);
}

std::string entry_path(const std::string& dir, const std::string& name) {
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

// There is no O_NOFOLLOW, so `path` may be a link to a directory; owner and mode are then those of
// its target.
Fd open_private_directory(const std::string& path) {
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        throw_errno(FailureKind::FileSystem, "Cannot open directory " + path);
    }
    check_private(dir, path);
    return dir;
}

Fd open_own_entry(const std::string& dir, const std::string& name, int flags, mode_t mode) {
    Fd fd = open_entry(dir, name, flags, mode);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        throw_errno(FailureKind::FileSystem, "Cannot examine " + entry_path(dir, name));
    }
    // Root's files are refused too unless the process runs as root, though check_private accepts
    // root's directories.
    if (st.st_uid != ::geteuid()) {
        throw Failure(FailureKind::FileSystem, "Refusing " + entry_path(dir, name) +
                                                   ": owned by uid " + std::to_string(st.st_uid) +
                                                   ", not by the running user (uid " +
                                                   std::to_string(::geteuid()) + ")");
    }
    return fd;
}

void replace_own_file(const std::string& dir, const std::string& name, const std::string& content,
                      bool sync_dir) {
    // Opened even when `sync_dir` is false, because opening also checks the directory before
    // anything is written.
    const Fd parent = open_private_directory(dir);
    AtomicFile file(entry_path(dir, name));
    write_all(file.fd(), content.data(), content.size(), file.path());
    file.sync();
    file.commit();
    // Without this sync the file's content is on disk, but the rename may still be lost in a
    // crash.
    if (sync_dir) {
        sync_directory(parent, dir);
    }
}

std::optional<std::string> read_own_file(const std::string& dir, const std::string& name) {
    struct stat dir_st {};
    // stat follows links, as the open below does. Errors other than a missing directory are left
    // for that open to report.
    if (::stat(dir.c_str(), &dir_st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        return std::nullopt;  // no directory, so no file
    }
    const Fd parent = open_private_directory(dir);
    struct stat st {};
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        return std::nullopt;
    }
    // The installer's own files are a line or two: a larger one is not one of them.
    constexpr size_t MAX_BYTES = 4096;
    const std::string path = entry_path(dir, name);
    const Fd fd = open_own_entry(dir, name, O_RDONLY);
    std::string content;
    read_to_end(fd.get(), path, [&](const char* data, size_t size) {
        // The sum is checked before the append, so a file that grows while being read is caught as
        // well.
        if (content.size() + size > MAX_BYTES) {
            throw Failure(FailureKind::FileSystem, "Refusing " + path + ": larger than " +
                                                       std::to_string(MAX_BYTES) + " bytes");
        }
        content.append(data, size);
    });
    return content;
}

void require_private_directories(const std::vector<std::string>& paths) {
    // Paths are handled in order, and directories already made stay in place when a later path
    // fails.
    for (const std::string& path : paths) {
        if (path.empty()) {
            throw Failure(FailureKind::FileSystem, "Empty directory path");
        }
        require_private_directory(path);
    }
}

// Has two ways to fail: an empty Fd with errno set, for errors the caller may want to handle, such
// as ENOENT or EEXIST, and a Failure for entries refused by kind. Read errno before making any
// other call.
Fd open_entry_or_errno(const std::string& dir, const std::string& name, int flags, mode_t mode) {
    const Fd parent(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return Fd();  // no directory, so no entry: errno tells
        }
        throw_errno(FailureKind::FileSystem, "Cannot open directory " + dir);
    }
    const std::string path = dir.back() == '/' ? dir + name : dir + "/" + name;
    // O_NONBLOCK keeps the open from waiting on a FIFO, which the type check below then refuses.
    Fd fd(::openat(parent.get(), name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (!fd) {
        // Saved because the fstatat below may overwrite errno, which is restored before returning.
        const int err = errno;
        struct stat st {};
        // A link does not always show as ELOOP; with O_DIRECTORY it can give ENOTDIR, so the entry
        // itself is examined. EEXIST is left out so that an exclusive creation reports the name as
        // taken, even by a link.
        if (err == ELOOP || (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                             S_ISLNK(st.st_mode) && err != EEXIST)) {
            throw Failure(FailureKind::FileSystem, "Refusing " + path + ": it is a symbolic link");
        }
        errno = err;
        return fd;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        throw_errno(FailureKind::FileSystem, "Cannot examine " + path);
    }
    if (!S_ISREG(st.st_mode)) {
        throw Failure(FailureKind::FileSystem, "Refusing " + path + ": it is not a regular file");
    }
    // Back to blocking: a regular file ignores the flag, but its users need not know.
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status >= 0) {
        (void)::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
    }
    return fd;
}

Fd open_entry(const std::string& dir, const std::string& name, int flags, mode_t mode) {
    Fd fd = open_entry_or_errno(dir, name, flags, mode);
    // Nothing may run between the call and this test that could change errno, which throw_errno
    // reports.
    if (!fd) {
        throw_errno(FailureKind::FileSystem, "Cannot open " + join_path(dir, name));
    }
    return fd;
}

// Only the last part of the path is kept from being a link; the directories before it are resolved
// as usual.
Fd open_path_no_follow(const std::string& path, int flags, mode_t mode) {
    return open_entry(parent_directory(path), file_name(path), flags, mode);
}

void set_mode_no_follow(const std::string& path, mode_t mode) {
    // Changing the mode through a descriptor avoids following a link, which chmod on the path
    // would do. The open needs read permission and accepts regular files only, so directories are
    // refused.
    const Fd fd = open_path_no_follow(path, O_RDONLY);
    if (::fchmod(fd.get(), mode) != 0) {
        throw_errno(FailureKind::FileSystem, "Cannot set mode of " + path);
    }
}

void remove_own_file(const std::string& dir, const std::string& name) {
    const std::string path = dir.back() == '/' ? dir + name : dir + "/" + name;
    const Fd parent(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A missing directory is an error here, while a missing file in it counts as removed.
    if (!parent) {
        throw_errno(FailureKind::FileSystem, "Cannot open directory " + dir);
    }
    struct stat st {};
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return;
        }
        throw_errno(FailureKind::FileSystem, "Cannot examine " + path);
    }
    // The entry is examined without following links, so a link is not a regular file and is left
    // in place.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        throw Failure(FailureKind::FileSystem,
                      "Leaving " + path + ": not a regular file of the running user");
    }
    // ENOENT means that something else removed the file after the check; the wanted result is
    // reached all the same.
    if (::unlinkat(parent.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
        throw_errno(FailureKind::FileSystem, "Cannot remove " + path);
    }
}

}  // namespace velmora::platform
