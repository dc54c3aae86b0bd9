#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/fs.hpp"

namespace velmora::platform {

// How an AtomicFile's failures read: their kind, and the start of the texts of a
// failed creation and of a failed rename (": " and the system's reason follow).
// Empty texts read "Cannot create a temporary file for <dst>" and "Cannot replace <dst>".
struct AtomicFileWords {
    FailureKind kind = FailureKind::FileSystem;
    std::string create;
    std::string commit;
};

// A new file written under a temporary name beside its destination `dst`, which
// takes the destination's name only on commit(): `dst` is always either the old file
// or the whole new one. The temporary is "." + the name of `dst` (shortened if need
// be) + "." + TEMP_MARKER + "." + six letters or digits, is created with
// `create_mode` less the umask, and is registered for stop-signal removal until it
// is renamed or removed. Not committed, it is removed when this goes out of scope.
class AtomicFile {
  public:
    explicit AtomicFile(const std::string& dst, mode_t create_mode = S_IRUSR | S_IWUSR,
                        AtomicFileWords words = {});
    // The existing file `src` as the temporary file beside `dst`: a second name
    // (a hard link) for it, under the same rules. nullopt when the file system
    // cannot give it one there (another file system, no hard links).
    [[nodiscard]] static std::optional<AtomicFile> link_existing(const std::string& src,
                                                                 const std::string& dst);
    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&&) = delete;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile();

    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }
    const std::string& destination() const { return dst_; }

    void set_mode(mode_t mode);
    void set_times(const struct timespec times[2]);
    // Writes the content to the disk now.
    void sync();
    // Starts writing the content back without waiting; whoever commits syncs first
    // (one sync of the file system can cover many files).
    void start_write_back() noexcept;
    // Closes the file and keeps it; a lost write-back is reported here.
    void close();
    // Closes the file if still open and renames it over the destination. The
    // destination's directory is not synced (see sync_directory).
    void commit();

  private:
    AtomicFile() = default;
    // Draws temporary names beside `dst` until `make(name)` makes one: true when
    // it did, false to try another name (errno EEXIST) or to give up (errno set).
    void make_temporary(const std::function<bool(const std::string&)>& make);
    std::string dst_;
    std::string path_;  // empty once moved from, renamed or removed
    Fd fd_;
    AtomicFileWords words_;
};

// Makes the entries of directory `dir` (such as a rename into it) durable.
void sync_directory(const std::string& dir);
// The same for the directory `path`, open as `dir`.
void sync_directory(const Fd& dir, const std::string& path);

}  // namespace velmora::platform
