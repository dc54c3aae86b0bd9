/*
 * Creates or links a temporary file beside the destination, lets the caller fill and adjust it
 * through the descriptor, then renames it into place. Both ways in, the constructor and
 * link_existing, go through make_temporary, which records the chosen name in path_. A non-empty
 * path_ means this object still has a file to remove, so commit, the move constructor and the
 * destructor all turn on it. Mode, times and syncs need the open descriptor and so come before
 * close or commit.
 */
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/cleanup.hpp"
#include "platform/failure.hpp"
#include "platform/temporary_files.hpp"

namespace velmora::platform {
namespace {

constexpr int MAX_NAME_TRIES = 100;

}  // namespace

void sync_directory(const std::string& dir) {
    const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) {
        sync_directory(fd, dir);
    }
}

void sync_directory(const Fd& dir, const std::string& path) {
    // EINVAL: a file system that cannot sync a directory, and needs none.
    if (::fsync(dir.get()) != 0 && errno != EINVAL) {
        throw_errno(FailureKind::FileSystem, "Cannot sync directory " + path);
    }
}

AtomicFile::AtomicFile(const std::string& dst, mode_t create_mode, AtomicFileWords words)
    : dst_(dst), words_(std::move(words)) {
    make_temporary([&](const std::string& path) {
        // O_EXCL makes a taken name, even a dangling link, fail with EEXIST, which make_temporary
        // answers with another name.
        fd_ = Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, create_mode));
        return static_cast<bool>(fd_);
    });
}

namespace {
// Why link_existing gave up, out of make_temporary.
struct CannotLink {};
}  // namespace

std::optional<AtomicFile> AtomicFile::link_existing(const std::string& src,
                                                    const std::string& dst) {
    AtomicFile file;
    file.dst_ = dst;
    try {
        file.make_temporary([&](const std::string& path) {
            if (::link(src.c_str(), path.c_str()) == 0) {
                return true;
            }
            // These errors come from the file system or the source, not from the drawn name, so
            // another try cannot help. The exception skips the throw_errno in make_temporary and
            // becomes nullopt below; other errors, such as ENOENT, still end as a Failure.
            if (errno == EXDEV || errno == EPERM || errno == EMLINK || errno == ENOTSUP) {
                throw CannotLink{};
            }
            return false;
        });
    } catch (const CannotLink&) {
        return std::nullopt;
    }
    // Read-only is enough for fchmod, futimens and fsync. The inode is shared with `src`, so a
    // mode or time set here shows under both names.
    file.fd_ = Fd(::open(file.path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file.fd_) {
        throw_errno(file.words_.kind, "Cannot open " + file.path_);
    }
    return file;
}

void AtomicFile::make_temporary(const std::function<bool(const std::string&)>& make) {
    const std::string stem = parent_directory(dst_) + "/" + temporary_copy_stem(file_name(dst_));
    path_ = create_registered([&] {
        for (int i = 0; i < MAX_NAME_TRIES; ++i) {
            const std::string path = stem + random_name_part();
            if (make(path)) {
                return path;
            }
            // `make` must leave errno from its failed call untouched, since it decides here
            // between a new name and giving up.
            if (errno != EEXIST) {
                break;
            }
        }
        // The default texts are made only when needed: a batch holds many files.
        throw_errno(words_.kind, words_.create.empty()
                                     ? "Cannot create a temporary file for " + dst_
                                     : words_.create);
    });
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : dst_(std::move(other.dst_)),
      path_(std::exchange(other.path_, std::string())),
      fd_(std::move(other.fd_)),
      words_(std::move(other.words_)) {}

AtomicFile::~AtomicFile() {
    if (!path_.empty()) {
        // Removed before it leaves the register: a stop signal in between finds
        // nothing to remove rather than missing a file.
        ::unlink(path_.c_str());
        unregister_cleanup_path(path_);
    }
}

void AtomicFile::set_mode(mode_t mode) {
    if (::fchmod(fd_.get(), mode) != 0) {
        throw_errno(FailureKind::FileSystem, "Cannot set mode of " + dst_);
    }
}

void AtomicFile::set_times(const struct timespec times[2]) {
    if (::futimens(fd_.get(), times) != 0) {
        throw_errno(FailureKind::FileSystem, "Cannot set times of " + dst_);
    }
}

void AtomicFile::sync() {
    if (::fsync(fd_.get()) != 0) {
        throw_errno(FailureKind::FileSystem, "Cannot sync " + dst_);
    }
}

void AtomicFile::start_write_back() noexcept {
    // A hint only: whoever commits syncs first.
    platform::start_write_back(fd_.get(), 0, 0);
}

void AtomicFile::close() {
    fd_.close_checked(dst_);
}

void AtomicFile::commit() {
    // A write error reported on closing throws before the rename, while the old destination is
    // still intact.
    fd_.close_checked(dst_);
    if (::rename(path_.c_str(), dst_.c_str()) != 0) {
        throw_errno(words_.kind, words_.commit.empty() ? "Cannot replace " + dst_ : words_.commit);
    }
    // Unregistered only after the rename: the other way round, a stop signal in between would
    // leave the temporary behind. If the rename fails, path_ stays set and the destructor removes
    // the file.
    unregister_cleanup_path(path_);
    path_.clear();
}

}  // namespace velmora::platform
