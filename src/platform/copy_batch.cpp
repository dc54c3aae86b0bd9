/*
 * Replaces files in a directory by way of a staging directory inside it, so that a target name
 * changes only by a rename. Files get there through stage, or arrive with a scratch directory that
 * is moved in whole and checked by keep_all. make_durable must come next and put_in_place last,
 * once for each name: a rename before the barrier could leave a name with incomplete content after
 * a crash. WatchedFileSystem offers the same file system sync on its own.
 */
#include "platform/copy_batch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/failure.hpp"

namespace velmora::platform {
namespace {

Fd open_directory(const std::string& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        throw_errno(FailureKind::FileSystem, "Cannot open directory " + dir);
    }
    return fd;
}

void sync_file_system(const Fd& fd, const std::string& dir) {
    if (::syncfs(fd.get()) != 0) {
        throw_errno(FailureKind::FileSystem, "Cannot sync the copies in " + dir);
    }
}

Failure directory_in_the_way(const std::string& src, const std::string& dst) {
    return Failure(FailureKind::FileSystem,
                   "Cannot copy " + src + " to " + dst + ": destination is a directory");
}

// "/data//" becomes "/data"; a lone "/" stays, since removing it would leave an empty path.
std::string without_trailing_slashes(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }
    return dir;
}

}  // namespace

// The later initialisers read dir_, and staging_ points into own_, so the class must declare dir_
// and own_ ahead of the members that use them.
StagingDirectory::StagingDirectory(const std::string& dir, const std::string& owner)
    : dir_(without_trailing_slashes(dir)),
      dir_fd_(open_directory(dir_)),
      own_(std::in_place, temporary_prefix(owner) + "stage.", dir_),
      staging_(&*own_) {}

// Takes over the caller's directory when move_into succeeds, so its files need no second copy.
// Otherwise a fresh directory is made and `files` is not used further. In the first case staging_
// points at `files`, which must then outlive this object.
StagingDirectory::StagingDirectory(const std::string& dir, const std::string& owner,
                                   ScratchDir& files)
    : dir_(without_trailing_slashes(dir)), dir_fd_(open_directory(dir_)), staging_(&files) {
    if (!files.move_into(dir_, temporary_prefix(owner) + "stage.")) {
        staging_ = &own_.emplace(temporary_prefix(owner) + "stage.", dir_);
    }
}

void StagingDirectory::stage(const std::string& src, const std::string& name, bool drop_source,
                             std::optional<mode_t> mode) {
    const std::string dst = in_dir(name);
    // A file cannot be renamed over a directory, so this is refused before any content is copied.
    if (is_directory(dst)) {
        throw directory_in_the_way(src, dst);
    }
    const std::string path = staged(name);
    struct stat st {};
    const Fd in = open_copy_source(src, st);
    // O_EXCL makes a second stage of the same name fail instead of overwriting the first. Mode
    // 0600 keeps the content from other users until the final mode is set.
    Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out) {
        throw_errno(FailureKind::FileSystem, "Cannot create a temporary file for " + dst);
    }
    copy_content(in.get(), out.get(), st.st_size, src, dst);
    // The final mode goes on before the barrier: `dst` never has another one.
    if (::fchmod(out.get(), mode.value_or(st.st_mode & 07777)) != 0) {
        throw_errno(FailureKind::FileSystem, "Cannot set mode of " + dst);
    }
    // Set after the content is copied, because writing would move the modification time again.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.get(), times) != 0) {
        throw_errno(FailureKind::FileSystem, "Cannot set times of " + dst);
    }
    // The disk works on a large file while the next files are copied; small ones are
    // left to the barrier, which writes many of them together.
    if (st.st_size >= WRITE_BACK_MIN_SIZE) {
        start_write_back(out.get(), 0, 0);
    }
    // Closed before the source is dropped: an error that shows up only at close must leave the
    // source in place.
    out.close_checked(dst);
    if (drop_source) {
        // Its dirty pages are dropped with it instead of being written back too.
        ::unlink(src.c_str());
    }
}

// Refuses the staged files if one has the name of a directory in dir_. With a directory "a" there,
// a staged "a" throws, while a directory "b" without a staged namesake does no harm.
void StagingDirectory::keep_all() const {
    // Its files' pages, written once, are the ones the barrier writes back; whoever
    // wrote them started the write-back of the large ones already.
    DirectoryReader reader(dir_);
    unsigned char type = DT_UNKNOWN;
    while (const std::optional<std::string> name = reader.next(&type)) {
        // Other types cannot be directories and are spared a status call. A link may lead to one,
        // and some file systems report DT_UNKNOWN for everything.
        if (type != DT_DIR && type != DT_LNK && type != DT_UNKNOWN) {
            continue;
        }
        const std::optional<struct stat> in_the_way = file_status(*name, reader.fd());
        if (in_the_way && S_ISDIR(in_the_way->st_mode) &&
            link_status(*name, staging_->fd().get())) {
            throw directory_in_the_way(staged(*name), in_dir(*name));
        }
    }
}

// A name that is not staged is passed over silently; only a failing mode change throws.
void StagingDirectory::set_staged_mode(const std::string& name, mode_t mode) const {
    if (link_status(name, staging_->fd().get()) &&
        ::fchmodat(staging_->fd().get(), name.c_str(), mode, 0) != 0) {
        throw_errno(FailureKind::FileSystem, "Cannot set mode of " + in_dir(name));
    }
}

// Makes the staged content durable, not the renames that follow. The file_system barrier flushes
// the whole file system in one call, other programs' writes included; the other way syncs file by
// file and fails on a symbolic link, because of O_NOFOLLOW.
void StagingDirectory::make_durable(Barrier barrier) const {
    if (barrier == Barrier::file_system) {
        sync_file_system(staging_->fd(), dir_);
        return;
    }
    DirectoryReader reader(path());
    while (const std::optional<std::string> name = reader.next()) {
        const std::string file = staged(*name);
        const Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd || ::fsync(fd.get()) != 0) {
            throw_errno(FailureKind::FileSystem, "Cannot sync " + in_dir(*name));
        }
    }
}

// The rename is atomic: a reader finds the old file or the new one, never a part. Names already
// put in place stay so when a later one fails.
void StagingDirectory::put_in_place(const std::string& name) const {
    const std::string dst = in_dir(name);
    if (::renameat(staging_->fd().get(), name.c_str(), dir_fd_.get(), name.c_str()) != 0) {
        throw_errno(FailureKind::FileSystem, "Cannot replace " + dst);
    }
}

// The descriptor is opened here and kept, since syncfs on Linux can report write-back errors that
// arose after its descriptor was opened. Create the object before the writes that sync is to
// cover.
WatchedFileSystem::WatchedFileSystem(const std::string& dir)
    : dir_(dir), fd_(open_directory(dir)) {}

void WatchedFileSystem::sync() const {
    sync_file_system(fd_, dir_);
}

}  // namespace velmora::platform
