#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs.hpp"

namespace velmora::platform {

// Every temporary file or directory this program makes carries this in its name;
// no operator file does, so a leftover of a killed run is told by it.
inline constexpr const char* TEMP_MARKER = "velmora-installer-tmp";

// The system's temporary directory (TMPDIR, else /tmp).
std::string temp_directory();

// The start of the names of the temporary files and scratch directories that runs
// for `owner` (a target) make in the temporary directory: TEMP_MARKER + "." + owner
// + "." (a kind and six random letters or digits follow).
std::string temporary_prefix(const std::string& owner);

// The name of a temporary file beside the file `name` (an AtomicFile's) without its
// random part: "." + `name` (shortened if need be) + "." + TEMP_MARKER + ".".
std::string temporary_copy_stem(const std::string& name);
// The random part that completes a temporary name: six letters or digits.
std::string random_name_part();
// True for the name of a temporary file that AtomicFile makes.
[[nodiscard]] bool is_temporary_copy_name(const std::string& name);

// Removes from `dir` (the temporary directory, or an install directory) what runs
// for `owner` that were killed left there: entries whose name starts with temporary_prefix(owner)
// (or, for an AtomicFile's temporary beside such an entry, with "." and it), owned by this
// process's user, regular files or directories (never a link), and not registered by
// this process. Call it while no other run for `owner` can be going on. Returns the
// paths removed; never fails.
std::vector<std::string> remove_leftover_temporaries(const std::string& dir,
                                                     const std::string& owner);

// Removes the temporary files a killed run left in `dir`: regular files of this user
// named as AtomicFile names them (for the file `dst_name` of `dir` only, when given),
// never a link, a directory, a temporary file of this run or another destination's.
// Returns their paths.
std::vector<std::string> remove_leftover_copies(
    const std::string& dir, const std::optional<std::string>& dst_name = std::nullopt);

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
    // Renames the path to a fresh name that starts with `prefix` in `parent`, on the
    // same file system. False, nothing changed, when the rename fails.
    bool rename_into(const std::string& parent, const std::string& prefix);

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

    // The directory, opened when it was made; it follows the directory when that
    // moves. syncfs() through it reports the write-back errors of its file system
    // since the directory was made, the writes of its own files among them.
    const Fd& fd() const { return fd_; }
    // Moves the directory, with its contents, into `parent` under a fresh name that
    // starts with `prefix`. False, nothing changed, when it cannot go there: another
    // file system, a read-only one, no right to write in `parent`.
    bool move_into(const std::string& parent, const std::string& prefix) {
        return rename_into(parent, prefix);
    }

  private:
    Fd fd_;
};

}  // namespace velmora::platform
