#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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
// What stat() tells of `path` (links followed), or nothing when it cannot be
// examined; link_status() tells of a link itself, as lstat() does. A relative path
// is taken from the directory `dir_fd` when given.
std::optional<struct stat> file_status(const std::string& path, int dir_fd = AT_FDCWD);
std::optional<struct stat> link_status(const std::string& path, int dir_fd = AT_FDCWD);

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
    // The next name; nullopt once all were read. `type`, when given, receives what
    // the listing tells of the entry's type (DT_REG, DT_DIR, DT_LNK, ... or
    // DT_UNKNOWN when the file system does not say).
    std::optional<std::string> next(unsigned char* type = nullptr);
    // The directory, for calls relative to it.
    int fd() const { return ::dirfd(dir_.get()); }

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

// Opens `src` (links followed) as the source of a copy, its status in `st`; fails
// ("FileSystem") unless it is a regular file.
Fd open_copy_source(const std::string& src, struct stat& st);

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

}  // namespace velmora::platform
