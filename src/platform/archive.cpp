#include "platform/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/disk_space.hpp"
#include "platform/failure.hpp"
#include "platform/fs.hpp"
#include "platform/gzip_inflate.hpp"
#include "platform/read_ahead.hpp"
#include "platform/xz_decode.hpp"

namespace velmora::platform {

void ArchiveReadDeleter::operator()(archive* handle) const {
    archive_read_free(handle);
}
void ArchiveWriteDeleter::operator()(archive* handle) const {
    archive_write_free(handle);
}
void ArchiveEntryDeleter::operator()(archive_entry* entry) const {
    archive_entry_free(entry);
}

namespace {

// A download is read as it arrives, in pieces far smaller than a file's read-ahead.
constexpr size_t STREAM_BLOCK_SIZE = 256 << 10;
#ifdef VELMORA_ISAL
// Inflated data is handed on in the blocks libarchive's own gzip filter uses, so a
// damaged stream is noticed at the same member either way.
constexpr size_t INFLATED_BLOCK_SIZE = 64 << 10;
// How many inflated blocks the inflater may run ahead of the tar reader.
constexpr size_t READ_AHEAD_BLOCKS = 4;
#endif
constexpr la_int64_t TAR_BLOCK = 512;

// Owners are not restored: unpacked files belong to the user that runs the unpack.
constexpr int EXTRACT_FLAGS =
    ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
    ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_SECURE_SYMLINKS;

std::string error_text(archive* handle) {
    const char* text = archive_error_string(handle);
    return text != nullptr ? text : "unknown error";
}

// Member names go into log lines: control characters could forge lines there, and a
// pax header may carry a name of any length.
std::string shown(const std::string& name) {
    std::string text = name.substr(0, 200);
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    return name.size() > 200 ? text + "..." : text;
}

// Walks `path` lexically from the top of the unpack directory; false as soon as a
// ".." climbs above it.
bool stays_inside(const std::string& path) {
    int depth = 0;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        end = end == std::string::npos ? path.size() : end;
        const std::string part = path.substr(start, end - start);
        if (part == "..") {
            if (--depth < 0) {
                return false;
            }
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return true;
}

bool has_dotdot(const std::string& path) {
    return ("/" + path + "/").find("/../") != std::string::npos;
}

// A reader of the tar family; with `decompress`, also of its usual compressions.
ArchiveReader new_reader(bool decompress) {
    ArchiveReader reader(archive_read_new());
    if (!reader) {
        throw Failure(FailureKind::Archive, "Cannot create an archive reader");
    }
    archive* a = reader.get();
    // Only the tar family and its usual compressions: readers of other formats are
    // never needed for a package and only widen what a hostile file can reach. xz
    // comes decoded (XzDecoder); bzip2's decoder needs a few MiB at most by design.
    // zstd is not read: its frames may ask for windows of up to 2 GiB.
    if (archive_read_support_format_tar(a) != ARCHIVE_OK ||
        (decompress && (archive_read_support_filter_gzip(a) != ARCHIVE_OK ||
                        archive_read_support_filter_bzip2(a) != ARCHIVE_OK))) {
        throw Failure(FailureKind::Archive, "Cannot set up the archive reader: " + error_text(a));
    }
    return reader;
}

// Whether `bytes` begin as one of the compressions the reader knows.
bool starts_compressed(const char* bytes, size_t size) {
    // gzip, bzip2, xz, zstd.
    static const std::string_view MAGICS[] = {
        {"\x1F\x8B", 2}, {"BZh", 3}, {"\xFD\x37\x7A\x58\x5A\x00", 6}, {"\x28\xB5\x2F\xFD", 4}};
    const std::string_view start(bytes, size);
    for (const std::string_view magic : MAGICS) {
        if (start.substr(0, magic.size()) == magic) {
            return true;
        }
    }
    return false;
}

// What libarchive's read callback needs: the caller's source, read through the gzip
// inflater when there is one, and a block to fill.
struct StreamSource {
    const ArchiveStream* read;
    GzipPath gzip;
    // xz is decoded here, with a memory limit that libarchive's own xz filter lacks.
    XzDecoder xz = XzDecoder(*read);
    ByteSource decoded = [this](char* buffer, size_t size, std::string& why) {
        return xz.read(buffer, size, why);
    };
#ifdef VELMORA_ISAL
    std::unique_ptr<GzipInflater> inflater =
        gzip == GzipPath::fastest ? std::make_unique<GzipInflater>(decoded) : nullptr;
    std::vector<char> block = std::vector<char>(inflater ? INFLATED_BLOCK_SIZE : STREAM_BLOCK_SIZE);
#else
    std::vector<char> block = std::vector<char>(STREAM_BLOCK_SIZE);
#endif
    // Once the inflater took the gzip layer, it runs in a thread of its own, a few
    // blocks ahead of the tar reader and the writes.
    std::unique_ptr<ReadAhead> ahead = nullptr;

    // The first block is read before the reader is set up: whether the inflater
    // takes a gzip layer decides whether the reader decompresses at all.
    ssize_t first = 0;
    std::string first_why = {};
    bool first_pending = false;
    bool first_compressed = false;  // the inflater's output starts as a compression
    bool inflating_gzip = false;
    void read_first() {
        first = next(block.data(), block.size(), first_why);
        first_pending = true;
#ifdef VELMORA_ISAL
        inflating_gzip = inflater && inflater->inflating();
        if (inflating_gzip && first > 0) {
            ahead = std::make_unique<ReadAhead>(
                [this](char* buffer, size_t size, std::string& why) {
                    return inflater->read(buffer, size, why);
                },
                INFLATED_BLOCK_SIZE, READ_AHEAD_BLOCKS);
        }
#endif
        first_compressed =
            inflating() && first > 0 && starts_compressed(block.data(), static_cast<size_t>(first));
    }

    ssize_t next(char* buffer, size_t size, std::string& why) {
#ifdef VELMORA_ISAL
        if (inflater) {
            return inflater->read(buffer, size, why);
        }
#endif
        return decoded(buffer, size, why);
    }
    // Whether the inflater takes the gzip layer: the tar reader then sees plain tar,
    // and the inflater has proved the stream whole once it has ended.
    bool inflating() const {
        return inflating_gzip;
    }
    // What the tar reader left unread after the end marker: the rest of a gzip
    // stream is checked as a whole; anything else is not read.
    bool check_rest(std::string& why) {
        if (ahead) {
            // The inflater is read ahead: what it has left is read through to its end
            // before the inflater, then idle, checks what follows.
            const char* data = nullptr;
            ssize_t n = 0;
            while ((n = ahead->next(data, why)) > 0) {
            }
            if (n < 0) {
                return false;
            }
            ahead.reset();
        }
#ifdef VELMORA_ISAL
        if (inflater) {
            return inflater->check_rest(why);
        }
#endif
        (void)why;
        return true;
    }
};

la_ssize_t read_stream(archive* a, void* client, const void** buffer) {
    auto* source = static_cast<StreamSource*>(client);
    std::string why;
    ssize_t n = 0;
    const char* data = source->block.data();
    if (source->first_pending) {
        source->first_pending = false;
        n = source->first;
        why = source->first_why;
    } else if (source->ahead) {
        n = source->ahead->next(data, why);
    } else {
        n = source->next(source->block.data(), source->block.size(), why);
    }
    if (n < 0) {
        archive_set_error(a, EIO, "%s", why.c_str());
        return ARCHIVE_FATAL;
    }
    *buffer = data;
    return n;
}

constexpr const char* COMPRESSED_TWICE = "Archive is compressed twice, not a compressed tar";

// A package has one compression around its tar, as tar -xzf reads it: what one
// layer inflates to is read as tar, never decompressed again. A stream compressed
// twice is refused before anything of it is unpacked: libarchive counts its own
// layers, and the inflater's output that is no tar is named by its magic.
ArchiveReader open_stream_reader(StreamSource& source, const std::string& what) {
    source.read_first();
    ArchiveReader reader = new_reader(!source.inflating());
    // Opening recognises the format: what the inflater gave must read as tar.
    if (archive_read_open(reader.get(), &source, nullptr, read_stream, nullptr) != ARCHIVE_OK) {
        throw Failure(FailureKind::Archive, source.first_compressed ? std::string(COMPRESSED_TWICE)
                                                                    : "Cannot open " + what + ": " +
                                                                          error_text(reader.get()));
    }
    // The plain reader beneath libarchive's own filters counts as one.
    if (archive_filter_count(reader.get()) > 2) {
        throw Failure(FailureKind::Archive, COMPRESSED_TWICE);
    }
    return reader;
}

ArchiveWriter open_disk_writer() {
    ArchiveWriter writer(archive_write_disk_new());
    if (!writer || archive_write_disk_set_options(writer.get(), EXTRACT_FLAGS) != ARCHIVE_OK) {
        throw Failure(FailureKind::Archive, "Cannot create the unpack writer");
    }
    return writer;
}

// The secure flags judge member paths relative to the working directory, and the
// writer sets its fix-ups (modes and times of directories, applied once it is closed
// or freed, a failed unpack included) by relative paths; it also sets the umask to 0
// for a moment on every member. So the unpack runs in a thread of its own that shares
// neither working directory nor umask with the process: the others' relative paths
// and new files are never affected, and every relative path of the writer, until it
// is freed, lands in `dir`. Should `dir` be removed meanwhile (by a stop signal), no
// path below it can be created again. The failure of `work` is rethrown here.
void run_inside(const std::string& dir, const std::function<void()>& work) {
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            if (::unshare(CLONE_FS) != 0) {
                throw_errno(FailureKind::Archive,
                            "Cannot give the unpack a working directory of its own");
            }
            if (::chdir(dir.c_str()) != 0) {
                throw_errno(FailureKind::Archive, "Cannot enter " + dir);
            }
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// True for a name that means the unpack directory itself: "./", ".", "././".
bool names_the_top(const std::string& name) {
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        end = end == std::string::npos ? name.size() : end;
        if (end > start && name.compare(start, end - start, ".") != 0) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// Rejects what the secure flags let through: links leading out, and special files
// (as root they would be created, and copying a device "file" reads the device).
std::string checked_name(archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr || *raw == '\0') {
        throw Failure(FailureKind::Archive, "Member without a usable name");
    }
    const std::string name = raw;
    if (name.front() == '/' || has_dotdot(name)) {
        throw Failure(FailureKind::Archive,
                      "Member " + shown(name) + " lies outside the unpack directory");
    }
    if (const char* target = archive_entry_hardlink(entry)) {
        if (*target == '/' || has_dotdot(target)) {
            throw Failure(FailureKind::Archive,
                          "Hard link " + shown(name) + " points outside the unpack directory");
        }
        return name;
    }
    switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
        case AE_IFDIR:
            return name;
        case AE_IFLNK: {
            const char* target = archive_entry_symlink(entry);
            if (target == nullptr || *target == '/' || !stays_inside(name + "/../" + target)) {
                throw Failure(FailureKind::Archive, "Symbolic link " + shown(name) +
                                                        " points outside the unpack directory");
            }
            return name;
        }
        default:
            throw Failure(FailureKind::Archive,
                          "Member " + shown(name) + " is a device node, FIFO or socket");
    }
}

// The writer's failures read "Write failed" and the like: the system's reason
// (a full disk's ENOSPC) and the file's path go with them.
std::string write_error(archive* out, const std::string& dest_dir, const std::string& name) {
    std::string text = "Cannot write " + shown(dest_dir + "/" + name) + ": " + error_text(out);
    const int err = archive_errno(out);
    if (err > 0 && text.find(std::strerror(err)) == std::string::npos) {
        text += " (" + errno_text("", err) + ")";
    }
    return text;
}

// Room a member needs in the unpack directory beyond its own size.
constexpr uint64_t UNPACK_MARGIN_BYTES = 1 << 20;
constexpr uint64_t UNPACK_MARGIN_FILES = 16;

// Files are checked against the free room counted at the last statfs() less what the
// members since then took, and the room is counted again after this many members or
// when that estimate runs short: a package of many small files costs a statfs() per
// batch, not per file. A member refused is refused by a fresh count.
constexpr uint64_t ROOM_RECOUNT_MEMBERS = 256;

class UnpackRoom {
  public:
    // A member's size is known before its data comes: one that cannot fit is refused
    // before it fills the scratch directory's file system (/tmp, often small).
    void require_room_for(archive_entry* entry, const std::string& dest_dir,
                          const std::string& name) {
        if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
            return;
        }
        const auto size = static_cast<uint64_t>(archive_entry_size(entry));
        if (!room_ || members_ >= ROOM_RECOUNT_MEMBERS || !fits(size)) {
            room_ = free_space(".");
            members_ = 0;
            used_bytes_ = 0;
        }
        if (!bytes_fit(size)) {
            throw Failure(FailureKind::Archive,
                          "Not enough free space on the file system of " + dest_dir +
                              " for member " + shown(name) + ": " + std::to_string(room_->bytes) +
                              " bytes free, it needs " + std::to_string(need(size)) +
                              " with its margin");
        }
        if (!files_fit()) {
            throw Failure(FailureKind::Archive,
                          "Not enough free inodes on the file system of " + dest_dir +
                              " for member " + shown(name) + ": " + std::to_string(*room_->files) +
                              " free, it needs " + std::to_string(UNPACK_MARGIN_FILES) +
                              " with its margin");
        }
        ++members_;
        used_bytes_ += bytes_in_blocks(size, room_->block_size);
    }

  private:
    uint64_t need(uint64_t size) const {
        return bytes_in_blocks(size, room_->block_size) + UNPACK_MARGIN_BYTES;
    }
    bool bytes_fit(uint64_t size) const {
        return room_->bytes >= used_bytes_ && room_->bytes - used_bytes_ >= need(size);
    }
    bool files_fit() const {
        return !room_->files || *room_->files >= UNPACK_MARGIN_FILES + members_;
    }
    bool fits(uint64_t size) const { return room_ && bytes_fit(size) && files_fit(); }
    std::optional<FreeSpace> room_;
    uint64_t members_ = 0;
    uint64_t used_bytes_ = 0;
};

// Hands each data block of the member being read to `write(block, size, offset)`.
template <typename Write>
void read_member_data(archive* in, const std::string& name, const Write& write) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        const int r = archive_read_data_block(in, &block, &size, &offset);
        if (r == ARCHIVE_EOF) {
            return;
        }
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            throw Failure(FailureKind::Archive,
                          "Cannot read member " + shown(name) + ": " + error_text(in));
        }
        write(static_cast<const char*>(block), size, offset);
    }
}

void copy_member_data(archive* in, archive* out, const std::string& name,
                      const std::string& dest_dir) {
    read_member_data(in, name, [&](const char* block, size_t size, la_int64_t offset) {
        if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) {
            throw Failure(FailureKind::Archive, "Cannot unpack member " + shown(name) + ": " +
                                                    write_error(out, dest_dir, name));
        }
    });
}

// Starts writing an unpacked file to the disk without waiting: the disk works while
// the rest arrives, and the sync that precedes the install finds little left to do.
// Small files are left to that sync, which writes many of them together.
void start_write_back(archive_entry* entry, const std::string& name) {
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr ||
        archive_entry_size(entry) < WRITE_BACK_MIN_SIZE) {
        return;
    }
    const Fd fd(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) {
        platform::start_write_back(fd.get(), 0, 0);
    }
}

// The name of a member that is a plain file at the top of the unpack directory
// ("velmora" for "velmora" or "./velmora"), without set-id or sticky bits; nullopt
// for any other member.
std::optional<std::string> plain_top_level_file(archive_entry* entry, const std::string& name) {
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr ||
        (archive_entry_perm(entry) & 07000) != 0) {
        return std::nullopt;
    }
    size_t start = 0;
    while (name.compare(start, 2, "./") == 0) {
        start += 2;
    }
    std::string file = name.substr(start);
    if (file.empty() || file == "." || file.find('/') != std::string::npos) {
        return std::nullopt;
    }
    return file;
}

[[noreturn]] void throw_unpack_error(const std::string& what, const std::string& name,
                                     const std::string& dest_dir, int err) {
    throw Failure(FailureKind::Archive,
                  what + " member " + shown(name) + ": " +
                      errno_text("Cannot write " + shown(dest_dir + "/" + name), err));
}

void write_block(int fd, const char* data, size_t size, off_t offset, const std::string& name,
                 const std::string& dest_dir) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw_unpack_error("Cannot unpack", name, dest_dir, n < 0 ? errno : ENOSPC);
        }
        data += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
}

// What the unpack's files are written with: the unpack's start stands in for a time a
// member lacks, as in the disk writer; the umask is the unpack thread's own.
struct UnpackStart {
    time_t time = ::time(nullptr);
    mode_t umask = current_umask();

    static mode_t current_umask() {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return mask;
    }
};

// Writes a plain file at the top of the unpack directory (see plain_top_level_file)
// as the disk writer would (content, permission bits, times: an unset access time
// is the start's), in a third of its system calls: a package of many small files spends
// most of its unpack in them. False, nothing written, when something of that name
// exists already: the disk writer then replaces it as it replaces any other.
bool write_top_level_file(archive* in, archive_entry* entry, const std::string& file,
                          const std::string& dest_dir, const UnpackStart& start) {
    // Created with its mode when the umask leaves it whole, as it does the usual ones.
    const mode_t mode = archive_entry_perm(entry) & 0777;
    const bool mode_whole = (mode & start.umask) == 0;
    Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 mode_whole ? mode : 0600));
    if (!fd) {
        if (errno == EEXIST) {
            return false;
        }
        throw_unpack_error("Cannot unpack", file, dest_dir, errno);
    }
    read_member_data(in, file, [&](const char* block, size_t size, la_int64_t offset) {
        write_block(fd.get(), block, size, offset, file, dest_dir);
    });
    if (!mode_whole && ::fchmod(fd.get(), mode) != 0) {
        throw_unpack_error("Cannot finish", file, dest_dir, errno);
    }
    if (archive_entry_mtime_is_set(entry) || archive_entry_atime_is_set(entry)) {
        const auto time_of = [&start](bool set, time_t sec, long nsec) {
            return set ? timespec{sec, nsec} : timespec{start.time, 0};
        };
        const struct timespec times[2] = {
            time_of(archive_entry_atime_is_set(entry), archive_entry_atime(entry),
                    archive_entry_atime_nsec(entry)),
            time_of(archive_entry_mtime_is_set(entry), archive_entry_mtime(entry),
                    archive_entry_mtime_nsec(entry))};
        if (::futimens(fd.get(), times) != 0) {
            throw_unpack_error("Cannot finish", file, dest_dir, errno);
        }
    }
    if (archive_entry_size(entry) >= WRITE_BACK_MIN_SIZE) {
        platform::start_write_back(fd.get(), 0, 0);
    }
    if (::close(fd.release()) != 0) {
        throw_unpack_error("Cannot finish", file, dest_dir, errno);
    }
    return true;
}

void extract_member(archive* in, archive* out, archive_entry* entry, const std::string& name,
                    const std::string& dest_dir, UnpackRoom& room, const UnpackStart& start) {
    room.require_room_for(entry, dest_dir, name);
    if (const std::optional<std::string> file = plain_top_level_file(entry, name)) {
        if (write_top_level_file(in, entry, *file, dest_dir, start)) {
            return;
        }
    }
    if (archive_write_header(out, entry) != ARCHIVE_OK) {
        throw Failure(FailureKind::Archive, "Cannot unpack member " + shown(name) + ": " +
                                                write_error(out, dest_dir, name));
    }
    copy_member_data(in, out, name, dest_dir);
    if (archive_write_finish_entry(out) != ARCHIVE_OK) {
        throw Failure(FailureKind::Archive, "Cannot finish member " + shown(name) + ": " +
                                                write_error(out, dest_dir, name));
    }
    start_write_back(entry, name);
}

// Each link passed a lexical check, but a chain of links (or a hard link to a link in
// another directory) can still lead out; judge every link once all exist, physically.
void check_links_lead_inside(const std::vector<std::string>& links) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path root = fs::canonical(".", ec);
    if (ec) {
        throw Failure(FailureKind::Archive, "Cannot resolve the unpack directory: " + ec.message());
    }
    const std::string prefix = root.string() + "/";
    for (const std::string& name : links) {
        const fs::path link = root / name;
        if (!fs::is_symlink(fs::symlink_status(link, ec))) {
            continue;
        }
        const fs::path target = fs::read_symlink(link, ec);
        const fs::path resolved =
            ec ? fs::path() : fs::weakly_canonical(link.parent_path() / target, ec);
        if (ec || (resolved != root && resolved.string().rfind(prefix, 0) != 0)) {
            throw Failure(FailureKind::Archive,
                          "Link " + shown(name) + " leads outside the unpack directory");
        }
    }
}

// A sparse member's holes would be written out as zeros by the copies into the
// install directory: a few hundred bytes of package could fill the disk. Packages
// hold no sparse files, so such a member is refused rather than kept sparse.
void refuse_sparse(archive_entry* entry, const std::string& name) {
    if (archive_entry_sparse_count(entry) > 0) {
        throw Failure(FailureKind::Archive, "Member " + shown(name) + " is a sparse file (" +
                                                std::to_string(archive_entry_size(entry)) +
                                                " bytes with holes); sparse members are refused");
    }
}

// The top-level entry a member lands in: "velmora" for "./velmora", "lib" for "lib/x".
std::string top_level_name(const std::string& name) {
    size_t start = 0;
    while (name.compare(start, 2, "./") == 0) {
        start += 2;
    }
    return name.substr(start, name.find('/', start) - start);
}

// Runs inside the unpack directory (see run_inside).
void extract_all(const ArchiveReader& reader, StreamSource& source, const std::string& dest_dir,
                 const MemberCheck& check_top) {
    ArchiveWriter writer = open_disk_writer();
    UnpackRoom room;
    const UnpackStart start;
    std::vector<std::string> links;
    std::string last = "(none)";
    for (;;) {
        const la_int64_t before = archive_filter_bytes(reader.get(), 0);
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF) {
            // The reader also ends quietly when the data stops at a block boundary; only
            // the end marker tells a whole archive from one cut between two members,
            // unless the inflater has proved the gzip stream whole (its trailers and
            // what follows them checked), as tar takes such an archive.
            if (archive_filter_bytes(reader.get(), 0) - before < TAR_BLOCK && !source.inflating()) {
                throw Failure(FailureKind::Archive,
                              "Archive ends without its end marker after member " + shown(last));
            }
            break;
        }
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            throw Failure(FailureKind::Archive, "Damaged archive after member " + shown(last) +
                                                    ": " + error_text(reader.get()));
        }
        last = checked_name(entry);
        if (names_the_top(last)) {
            // The unpack directory stays private: it keeps its own mode, owner and times.
            if (archive_entry_filetype(entry) != AE_IFDIR ||
                archive_entry_hardlink(entry) != nullptr) {
                throw Failure(FailureKind::Archive,
                              "Member " + shown(last) + " would replace the unpack directory");
            }
            continue;
        }
        if (check_top) {
            check_top(top_level_name(last));
        }
        refuse_sparse(entry, last);
        if (archive_entry_hardlink(entry) != nullptr || archive_entry_filetype(entry) == AE_IFLNK) {
            links.push_back(last);
        }
        extract_member(reader.get(), writer.get(), entry, last, dest_dir, room, start);
    }
    if (std::string why; !source.check_rest(why)) {
        throw Failure(FailureKind::Archive,
                      "Damaged archive after member " + shown(last) + ": " + why);
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        throw Failure(FailureKind::Archive, "Cannot finish unpacking: " + error_text(writer.get()));
    }
    check_links_lead_inside(links);
}

}  // namespace

void extract_archive(const std::string& archive_path, const std::string& dest_dir, GzipPath gzip,
                     const MemberCheck& check_top) {
    const Fd file(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        throw_errno(FailureKind::Archive, "Cannot open " + archive_path);
    }
    const ArchiveStream read = [&](char* buffer, size_t size, std::string& why) {
        ssize_t n;
        do {
            n = ::read(file.get(), buffer, size);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            why = errno_text("");
        }
        return n;
    };
    StreamSource source{&read, gzip};
    const ArchiveReader reader = open_stream_reader(source, archive_path);
    run_inside(dest_dir, [&] { extract_all(reader, source, dest_dir, check_top); });
}

void extract_archive_stream(const ArchiveStream& read, const std::string& dest_dir, GzipPath gzip,
                            const MemberCheck& check_top) {
    StreamSource source{&read, gzip};
    const ArchiveReader reader = open_stream_reader(source, "the archive stream");
    run_inside(dest_dir, [&] { extract_all(reader, source, dest_dir, check_top); });
}

}  // namespace velmora::platform
