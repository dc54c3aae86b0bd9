#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/failure.hpp"

namespace velmora::platform {

// Owns one file descriptor; closes it when it goes out of scope.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    // Closes now and reports a failed close (lost write-back) as a Failure.
    void close_checked(const std::string& what);

  private:
    int fd_ = -1;
};

// True when `path` names something that can be examined (links followed). A path
// that cannot be examined (no search right, dangling link) counts as absent.
[[nodiscard]] bool path_exists(const std::string& path);
[[nodiscard]] bool is_directory(const std::string& path);

// Creates `path` and its missing parents; an existing directory is no error.
void create_directories(const std::string& path);

// Names of the entries of a directory in the order the listing yields them.
std::vector<std::string> list_directory(const std::string& path);

struct DirCloser {
    void operator()(DIR* dir) const;
};

// The same names one at a time, for directories too large to hold their listing.
// Removing an entry already read does not change which ones come next.
class DirectoryReader {
  public:
    explicit DirectoryReader(const std::string& path);
    // The next name; nullopt once all were read.
    std::optional<std::string> next();

  private:
    std::string path_;
    std::unique_ptr<DIR, DirCloser> dir_;
};

// Reads `fd` from its position to its end, handing each chunk to `consume`. Fails
// with a Failure of `kind` reading "Cannot read <path>: <reason>".
void read_to_end(int fd, const std::string& path,
                 const std::function<void(const char* data, size_t size)>& consume,
                 FailureKind kind = FailureKind::FileSystem);

// Reads a whole file.
std::string read_file(const std::string& path);

// Reads a small file that settings come from (AWS shared files, token files):
// opened without blocking, so a FIFO cannot hold the run; the opened file (not
// the path, which could change in between) must be a regular file; and more
// than `max_bytes` is refused rather than read. Returns nullopt when `path` does
// not exist (or `ignore_other_types` is set and it is not a regular file);
// throws Failure ("FileSystem") naming the path otherwise.
std::optional<std::string> read_settings_file(const std::string& path, std::size_t max_bytes,
                                              bool ignore_other_types = false);

// Starts writing `length` bytes of `fd` from `offset` to the disk, without waiting
// for them; a hint only.
void start_write_back(int fd, int64_t offset, int64_t length) noexcept;
// Files smaller than this are not worth a write-back of their own: each would be a
// small request to the disk, where a later sync writes many of them together.
constexpr int64_t WRITE_BACK_MIN_SIZE = 64 << 10;

// Writes all of `data` to `fd`, retrying short writes.
void write_all(int fd, const char* data, size_t size, const std::string& what);

// Every temporary file or directory this program makes carries this in its name;
// no operator file does, so a leftover of a killed run is told by it.
inline constexpr const char* TEMP_MARKER = "velmora-installer-tmp";

// Copies `src` (links followed) over `dst`: content, permission bits (or `mode`
// when given), access and modification times, not the owner. The copy goes to a
// temporary file in the destination's directory which gets its final mode, is synced
// and renamed over `dst`, so `dst` is always either the old or the new file, with its
// final mode, a running executable can be replaced, and a link at `dst` is replaced
// rather than written through. Fails when `src` is not a regular file or `dst` is a
// directory.
void copy_file_replacing(const std::string& src, const std::string& dst,
                         std::optional<mode_t> mode = std::nullopt);

class AtomicFile;

// When a temporary copy reaches the disk: before write_temporary_copy returns, or
// later, with many copies together (its write-back is only started).
enum class Flush { now, later };

// Writes a copy of `src` (content, permission bits or `mode`, access and modification
// times) to a new AtomicFile for `dst` (see atomic_file.hpp), closed and ready to be
// committed. Fails when `src` is not a regular file or `dst` is a directory.
[[nodiscard]] AtomicFile write_temporary_copy(const std::string& src, const std::string& dst,
                                              Flush flush,
                                              std::optional<mode_t> mode = std::nullopt);
// The same as write_temporary_copy with Flush::later for a `src` that is not needed
// afterwards, without copying a byte when `src` is a regular file with no other name
// on the file system of `dst`: `src` itself becomes the temporary file (it takes the
// temporary name and loses its own). nullopt, `src` untouched, when it cannot.
[[nodiscard]] std::optional<AtomicFile> move_to_temporary(
    const std::string& src, const std::string& dst, std::optional<mode_t> mode = std::nullopt);
// Copies `size` bytes of `in` (and whatever follows them) to `out`; `src` and `dst`
// name the two in failures.
void copy_content(int in, int out, off_t size, const std::string& src, const std::string& dst);

// The directory part of a path ("/" for "/name", "." for "name").
std::string parent_directory(const std::string& path);
// The part of a path after its last "/" (all of it when it has none).
std::string file_name(const std::string& path);
// Joins a directory and a name with exactly one "/" between them.
std::string join_path(const std::string& dir, const std::string& name);

void remove_file(const std::string& path);
// Removes a tree; never fails.
void remove_tree_quietly(const std::string& path) noexcept;

// True when `path` is a regular file (not a link) owned by this process's user.
[[nodiscard]] bool is_own_regular_file(const std::string& path);

// The system's temporary directory (TMPDIR, else /tmp).
std::string temp_directory();

// The start of the names of the temporary files and scratch directories that runs
// for `owner` (a target) make in the temporary directory: TEMP_MARKER + "." + owner
// + "." (a kind and six random letters or digits follow).
std::string temporary_prefix(const std::string& owner);

// Removes from the temporary directory what runs for `owner` that were killed left
// there: entries whose name starts with temporary_prefix(owner) (or, for an
// AtomicFile's temporary beside such an entry, with "." and it), owned by this
// process's user, regular files or directories (never a link), and not registered by
// this process. Call it while no other run for `owner` can be going on. Returns the
// paths removed; never fails.
std::vector<std::string> remove_leftover_temporaries(const std::string& owner);
// The same in `dir`.
std::vector<std::string> remove_leftover_temporaries_in(const std::string& dir,
                                                        const std::string& owner);

// A path in the temporary directory that this process made, registered for
// stop-signal removal and removed with its contents when this goes out of scope.
class TempPath {
  public:
    TempPath(const TempPath&) = delete;
    TempPath& operator=(const TempPath&) = delete;
    ~TempPath();
    const std::string& path() const { return path_; }

  protected:
    explicit TempPath(std::string path) : path_(std::move(path)) {}

  private:
    std::string path_;
};

// A new, empty file in the temporary directory.
class TempFile : public TempPath {
  public:
    explicit TempFile(const std::string& prefix);
};

// A fresh directory private to the process (mode 0700) in the temporary directory,
// or in `parent`.
class ScratchDir : public TempPath {
  public:
    explicit ScratchDir(const std::string& prefix);
    ScratchDir(const std::string& prefix, const std::string& parent);
};

}  // namespace velmora::platform
