#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

struct archive;
struct archive_entry;

namespace velmora::platform {

struct ArchiveReadDeleter {
    void operator()(archive* handle) const;
};
struct ArchiveWriteDeleter {
    void operator()(archive* handle) const;
};
struct ArchiveEntryDeleter {
    void operator()(archive_entry* entry) const;
};

// Owners of libarchive handles: a reader, a writer (disk or archive), an entry.
using ArchiveReader = std::unique_ptr<archive, ArchiveReadDeleter>;
using ArchiveWriter = std::unique_ptr<archive, ArchiveWriteDeleter>;
using ArchiveEntry = std::unique_ptr<archive_entry, ArchiveEntryDeleter>;

// What inflates a gzip archive: the fastest inflater built in (ISA-L, checking each
// member's CRC-32 and length), or libarchive's own gzip filter as for the other
// compressions. Both read the same archives; the tests compare them.
enum class GzipPath { fastest, libarchive };

// Unpacks a tar archive (plain, gzip, bzip2 or xz, recognised from the content; xz
// decoding limited to XZ_MEMORY_LIMIT)
// into the existing directory `dest_dir`. Throws Failure ("Archive") naming the member
// when a member would land or point outside `dest_dir` (absolute path, ".." component,
// link leading out), is a device node, FIFO or socket, or when the archive is damaged,
// truncated or lacks its end marker, or when a member other than a directory names
// `dest_dir` itself. Nothing outside `dest_dir` is changed, whatever the outcome, and
// neither are the mode, owner and times of `dest_dir` itself. The unpack runs in a
// thread with a working directory and umask of its own: the process's never change.
// Called, in the unpack's own thread, with the top-level name of each member before
// it is written ("velmora" for "./velmora", "lib" for "lib/x"); what it throws fails
// the unpack.
using MemberCheck = std::function<void(const std::string& top_level_name)>;

void extract_archive(const std::string& archive_path, const std::string& dest_dir,
                     GzipPath gzip = GzipPath::fastest, const MemberCheck& check_top = {});

// Fills up to `size` bytes of `buffer` with the archive's next bytes; returns their
// count, 0 at the end, or -1 with the reason in `why`.
using ArchiveStream = std::function<ssize_t(char* buffer, size_t size, std::string& why)>;

// extract_archive over bytes read in order from `read`, as they become available.
void extract_archive_stream(const ArchiveStream& read, const std::string& dest_dir,
                            GzipPath gzip = GzipPath::fastest, const MemberCheck& check_top = {});

}  // namespace velmora::platform
