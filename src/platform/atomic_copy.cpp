#include "platform/atomic_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/failure.hpp"
#include "platform/fs.hpp"

namespace velmora::platform {

AtomicFile write_temporary_copy(const std::string& src, const std::string& dst, Flush flush,
                                std::optional<mode_t> mode) {
    struct stat st {};
    const Fd in = open_copy_source(src, st);
    if (is_directory(dst)) {
        throw Failure(FailureKind::FileSystem,
                      "Cannot copy " + src + " to " + dst + ": destination is a directory");
    }
    AtomicFile out(dst);
    copy_content(in.get(), out.fd(), st.st_size, src, dst);
    // The final mode goes on before the sync and the rename: `dst` never has
    // another one, and the mode reaches the disk with the content.
    out.set_mode(mode.value_or(st.st_mode & 07777));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    out.set_times(times);
    if (flush == Flush::now) {
        out.sync();
    } else {
        // The disk works while the next files are copied; the caller syncs before
        // committing.
        out.start_write_back();
    }
    out.close();
    return out;
}

std::optional<AtomicFile> move_to_temporary(const std::string& src, const std::string& dst,
                                            std::optional<mode_t> mode) {
    struct stat st {};
    // A file with another name must keep its own inode there: only a lone one moves.
    if (::lstat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        is_directory(dst)) {
        return std::nullopt;
    }
    std::optional<AtomicFile> out = AtomicFile::link_existing(src, dst);
    if (!out) {
        return std::nullopt;
    }
    ::unlink(src.c_str());
    if (mode) {
        out->set_mode(*mode);
    }
    out->start_write_back();
    out->close();
    return out;
}

void copy_file_replacing(const std::string& src, const std::string& dst,
                         std::optional<mode_t> mode) {
    AtomicFile copy = write_temporary_copy(src, dst, Flush::now, mode);
    copy.commit();
    sync_directory(parent_directory(dst));
}

}  // namespace velmora::platform
