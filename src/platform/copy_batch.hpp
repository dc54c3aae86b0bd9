#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/fs.hpp"
#include "platform/temporary_files.hpp"

namespace velmora::platform {

// How staged files reach the disk before the first of them takes its name.
enum class Barrier {
    // One syncfs() of each file system the files were staged on: the file system
    // writes them all, with their inodes, in a few large writes and one journal
    // commit. It also writes whatever else is dirty there.
    file_system,
    // One fsync() per staged file, after all were written and their write-back
    // started: only the staged files are written, but each fsync can commit the
    // journal on its own.
    each_file,
};

// A file laid in outside a StagingDirectory's directory together with its files:
// the file `name` of that directory (staged or in place) copied to `destination`
// with mode `mode`.
struct OutsideCopy {
    std::string name;
    std::string destination;
    mode_t mode;
};

// Files laid into the directory `dir` in two phases. First each is staged whole,
// under its own name, in a staging directory inside `dir` (so on its file system):
// its content, its final mode and its times, with its write-back started. Then one
// barrier makes every staged file durable, and each takes its place in `dir` by a
// rename. Until a file is put in place `dir` is unchanged; after a crash each file
// of `dir` is the old or the whole new one, with its final mode. The staging
// directory's listing is the list of staged files: memory does not grow with their
// number. What is still staged when the staging directory goes away is removed with
// it (so is it on a stop signal; a killed run's is a leftover temporary path of
// `owner`, see remove_leftover_temporaries).
class StagingDirectory {
  public:
    // A fresh, empty staging directory: files are staged with stage().
    StagingDirectory(const std::string& dir, const std::string& owner);
    // `files` itself, when it can move into `dir` (on the same file system): its
    // entries, which must all be regular files of one name each, are then staged
    // where they lie, with keep(), and go when `files` goes. Otherwise a fresh
    // staging directory, as above; adopted() tells which.
    StagingDirectory(const std::string& dir, const std::string& owner, ScratchDir& files);
    StagingDirectory(const StagingDirectory&) = delete;
    StagingDirectory& operator=(const StagingDirectory&) = delete;

    const std::string& path() const { return staging_->path(); }
    [[nodiscard]] bool adopted() const { return !own_; }
    // The staged file `name`.
    std::string staged(const std::string& name) const { return path() + "/" + name; }

    // Stages a copy of `src` (a regular file, links followed) as `name`, with `mode`
    // or the source's permission bits. A `src` that is not needed afterwards
    // (`drop_source`) is removed once copied, so that its pages are not written back.
    // Fails when `src` is not a regular file or `dir`/`name` is a directory.
    void stage(const std::string& src, const std::string& name, bool drop_source,
               std::optional<mode_t> mode);
    // Stages the files of an adopted staging directory as they lie. Fails when the
    // name of one is a directory in `dir` (links followed). Reads the listing of
    // `dir` once rather than looking up each name there.
    void keep_all() const;
    // Gives the staged file `name`, when there is one, the mode `mode`.
    void set_staged_mode(const std::string& name, mode_t mode) const;
    // Makes every staged file durable, content and mode.
    void make_durable(Barrier barrier) const;
    // Renames the staged `name` over `dir`/`name`. The directory is not synced.
    void put_in_place(const std::string& name) const;

  private:
    std::string in_dir(const std::string& name) const { return dir_ + "/" + name; }
    std::string dir_;
    Fd dir_fd_;
    std::optional<ScratchDir> own_;
    // own_, or the adopted directory. Its descriptor, opened before the first file
    // was written there, makes syncfs() report the write-back errors seen since.
    const ScratchDir* staging_;
};

// The file system of directory `dir`, watched from now on for write-back errors.
class WatchedFileSystem {
  public:
    explicit WatchedFileSystem(const std::string& dir);
    // syncfs() of that file system; fails on a write-back error seen since this
    // was made.
    void sync() const;

  private:
    std::string dir_;
    Fd fd_;
};

}  // namespace velmora::platform
