/*
 * Opens, writes and removes files in a directory that only root may change. The directory is
 * opened first and its owner and mode are checked on the descriptor; entries are then reached
 * through that same descriptor, so a later change of what the path names does not redirect them.
 * Writing and removing both finish by syncing the directory, since a file's name is stored there
 * and not in the file.
 */
#include "platform/root_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/atomic_file.hpp"
#include "platform/failure.hpp"

namespace velmora::platform {

Fd open_root_only_directory(const std::string& path) {
    // EEXIST says only that something has this name, perhaps a link or a file; the open and the
    // checks below decide whether it will do.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        throw_errno(FailureKind::FileSystem, "Cannot create directory " + path);
    }
    // O_NOFOLLOW: a link in place of the directory is refused, never followed.
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        if (errno == ELOOP || errno == ENOTDIR) {
            // The open has already failed here, so lstat only chooses between the two messages and
            // grants nothing.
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
    if (::fstat(dir.get(), &st) != 0) {
        throw_errno(FailureKind::FileSystem, "Cannot examine directory " + path);
    }
    if (st.st_uid != 0) {
        throw Failure(FailureKind::FileSystem, "Refusing " + path + ": owned by uid " +
                                                   std::to_string(st.st_uid) + ", not by root");
    }
    // Mode 0755 passes; 0775 is refused for its group write bit (020) and 0757 for that of others
    // (002).
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        throw Failure(FailureKind::FileSystem,
                      "Refusing " + path + ": group or others may write to it");
    }
    return dir;
}

Fd open_root_owned_file(const Fd& dir, const std::string& name, int flags,
                        const std::string& path) {
    // The mode counts only when O_CREAT makes the file; an existing one keeps the mode it has.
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
    if (st.st_uid != 0) {
        throw Failure(FailureKind::FileSystem, "Refusing " + path + ": owned by uid " +
                                                   std::to_string(st.st_uid) + ", not by root");
    }
    return fd;
}

void write_root_only_file(const std::string& dir_path, const std::string& name,
                          const std::string& content) {
    const Fd dir = open_root_only_directory(dir_path);
    const std::string path = dir_path + "/" + name;
    Fd fd = open_root_owned_file(dir, name, O_WRONLY | O_CREAT | O_TRUNC, path);
    write_all(fd.get(), content.data(), content.size(), path);
    if (::fsync(fd.get()) != 0) {
        throw_errno(FailureKind::FileSystem, "Cannot sync " + path);
    }
    fd.close_checked(path);
    sync_directory(dir, dir_path);
}

void remove_root_only_file(const std::string& dir_path, const std::string& name) {
    // This open creates a missing directory, so removing from one that does not exist leaves an
    // empty directory behind.
    const Fd dir = open_root_only_directory(dir_path);
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
        if (errno == ENOENT) {
            return;
        }
        throw_errno(FailureKind::FileSystem, "Cannot remove " + dir_path + "/" + name);
    }
    sync_directory(dir, dir_path);
}

bool entry_may_exist(const std::string& path) {
    struct stat st {};
    // Since lstat does not follow links, a dangling link counts as existing, and so does a path
    // that fails with EACCES.
    return ::lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

}  // namespace velmora::platform
