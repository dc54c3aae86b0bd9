/*
 * Reads, replaces and removes small files in a directory that other unprivileged users cannot
 * change. Each of these operations first opens the directory through open_own_directory, which
 * refuses links, foreign owners and loose modes. Reading then goes through open_own_file, relative
 * to that descriptor, while writing goes through a temporary file and a rename. Refusals and
 * system errors surface as Failure; a file that is absent is an ordinary result for reading and
 * removing.
 */
#include "platform/own_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/atomic_file.hpp"
#include "platform/failure.hpp"

namespace velmora::platform {
namespace {

std::string without_trailing_slash(std::string path) {
    // Stops at one character so that "/" stays the root and does not become empty.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

std::string entry_path(const std::string& dir_path, const std::string& name) {
    return without_trailing_slash(dir_path) + "/" + name;
}

std::string owner_text(uid_t uid) {
    return "owned by uid " + std::to_string(uid) + ", not by uid " + std::to_string(::geteuid());
}

}  // namespace

Fd open_own_directory(const std::string& given) {
    // With a trailing slash the system would resolve a link in spite of O_NOFOLLOW, so "dir/" is
    // opened as "dir".
    const std::string path = without_trailing_slash(given);
    // O_NOFOLLOW: a link in place of the directory is refused, never followed.
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        // Either errno can stand for a link here, depending on the system. The lstat only chooses
        // the wording; both branches refuse.
        if (errno == ELOOP || errno == ENOTDIR) {
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
                throw Failure(FailureKind::FileSystem,
                              "Refusing " + path + ": it is a symbolic link, not a directory");
            }
            throw Failure(FailureKind::FileSystem, "Refusing " + path + ": it is not a directory");
        }
        throw_errno(FailureKind::FileSystem, "Cannot open directory " + path);
    }
    struct stat st {};
    // Examines the opened descriptor, not the path, so the checks hold for the very directory that
    // is returned.
    if (::fstat(dir.get(), &st) != 0) {
        throw_errno(FailureKind::FileSystem, "Cannot examine directory " + path);
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        throw Failure(FailureKind::FileSystem, "Refusing " + path + ": " + owner_text(st.st_uid));
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        throw Failure(FailureKind::FileSystem,
                      "Refusing " + path + ": group or others may write to it");
    }
    return dir;
}

Fd open_own_file(const Fd& dir, const std::string& name, int flags, const std::string& path) {
    // `path` serves only the messages; the file is found by `name` under `dir`. The mode matters
    // only when `flags` can create the file.
    Fd fd(::openat(dir.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        if (errno == ELOOP) {
            throw Failure(FailureKind::FileSystem, "Refusing " + path + ": it is a symbolic link");
        }
        throw_errno(FailureKind::FileSystem, "Cannot open " + path);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        throw_errno(FailureKind::FileSystem, "Cannot examine " + path);
    }
    if (!S_ISREG(st.st_mode)) {
        throw Failure(FailureKind::FileSystem, "Refusing " + path + ": it is not a regular file");
    }
    // Stricter than for the directory: a file owned by root is refused unless the process runs as
    // root.
    if (st.st_uid != ::geteuid()) {
        throw Failure(FailureKind::FileSystem, "Refusing " + path + ": " + owner_text(st.st_uid));
    }
    return fd;
}

void write_own_file(const std::string& dir_path, const std::string& name,
                    const std::string& content) {
    const Fd dir = open_own_directory(dir_path);
    // The temporary beside it and the rename replace whatever is at the name, a
    // link included, without following it.
    AtomicFile file(entry_path(dir_path, name));
    // The order matters: the content must be on disk before the rename makes it visible, and the
    // directory is synced last so that the rename itself survives a crash.
    write_all(file.fd(), content.data(), content.size(), file.path());
    file.sync();
    file.commit();
    sync_directory(dir, dir_path);
}

std::optional<std::string> read_own_file(const std::string& dir_path, const std::string& name) {
    const Fd dir = open_own_directory(dir_path);
    const std::string path = entry_path(dir_path, name);
    struct stat st {};
    // Only ENOENT means "no file". Any other error falls through to open_own_file, which meets the
    // problem again and reports it.
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        return std::nullopt;
    }
    // A record is a line or two: a larger file is not one of ours.
    constexpr size_t MAX_BYTES = 4096;
    // Without O_NONBLOCK, opening a FIFO would wait for a writer before the file type could be
    // checked.
    const Fd fd = open_own_file(dir, name, O_RDONLY | O_NONBLOCK, path);
    std::string content;
    read_to_end(fd.get(), path, [&](const char* data, size_t size) {
        // Tested before appending, so `content` never exceeds the limit; exactly 4096 bytes still
        // pass.
        if (content.size() + size > MAX_BYTES) {
            throw Failure(FailureKind::FileSystem, "Refusing " + path + ": larger than " +
                                                       std::to_string(MAX_BYTES) + " bytes");
        }
        content.append(data, size);
    });
    return content;
}

void remove_own_file(const std::string& dir_path, const std::string& name) {
    const Fd dir = open_own_directory(dir_path);
    // unlinkat removes a link itself, not its target. A name that is already gone counts as
    // success and needs no sync.
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
        if (errno == ENOENT) {
            return;
        }
        throw_errno(FailureKind::FileSystem, "Cannot remove " + entry_path(dir_path, name));
    }
    sync_directory(dir, dir_path);
}

bool entry_may_exist(const std::string& path) {
    struct stat st {};
    // errno is read only after lstat has failed, as the order of the || ensures.
    return ::lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

}  // namespace velmora::platform
