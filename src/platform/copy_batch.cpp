#include "platform/copy_batch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <map>
#include <set>

#include "platform/atomic_file.hpp"
#include "platform/failure.hpp"
#include "platform/fs.hpp"

namespace velmora::platform {
namespace {

// Copies per batch. One sync of the file system covers a whole batch, where syncing
// each file alone costs a synchronous metadata write per file; the bookkeeping of a
// staged copy (its names, its registration for removal) stays bounded by the batch.
// A sync also writes whatever else is dirty on that file system: sources that move
// into place are written once either way, while sources still to be copied on the
// same file system would be written in vain (and deleting them would then cost a
// discard each).
constexpr size_t MAX_BATCH = 1024;

struct Staged {
    size_t index;
    AtomicFile copy;
};

// Copies written to temporary names, not yet synced nor renamed. What is still
// staged when this goes away is removed.
class Batch {
  public:
    Batch() = default;
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    bool full() const { return staged_.size() >= MAX_BATCH; }
    void stage(size_t index, const CopyJob& job);
    void commit(const std::function<void(size_t)>& copied);

  private:
    void watch_file_system(const std::string& dir);
    std::vector<Staged> staged_;
    // One open directory per destination directory, opened before the first copy
    // into it: syncfs() reports the write-back errors seen since that opening.
    std::map<std::string, Fd> dirs_;
};

void Batch::watch_file_system(const std::string& dir) {
    if (dirs_.count(dir) == 0) {
        Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) {
            throw_errno(FailureKind::FileSystem, "Cannot open directory " + dir);
        }
        dirs_.emplace(dir, std::move(fd));
    }
}

void Batch::stage(size_t index, const CopyJob& job) {
    // Watched before the copy is written, so the sync at commit reports its errors.
    watch_file_system(parent_directory(job.dst));
    if (job.drop_source) {
        // A source not needed afterwards moves when it can: nothing is copied, and
        // its pages, written once, are the ones the sync writes back.
        if (std::optional<AtomicFile> moved = move_to_temporary(job.src, job.dst, job.mode)) {
            staged_.push_back({index, std::move(*moved)});
            return;
        }
    }
    staged_.push_back({index, write_temporary_copy(job.src, job.dst, Flush::later, job.mode)});
    if (job.drop_source) {
        // Its dirty pages are dropped with it instead of being written back too.
        ::unlink(job.src.c_str());
    }
}

void Batch::commit(const std::function<void(size_t)>& copied) {
    // Every copy is on disk before any takes its name: after a crash each
    // destination is whole, old or new. One sync of the file system writes the
    // whole batch with its inodes in a few large writes.
    for (const auto& [dir, fd] : dirs_) {
        if (!staged_.empty() && ::syncfs(fd.get()) != 0) {
            throw_errno(FailureKind::FileSystem, "Cannot sync the copies in " + dir);
        }
    }
    std::set<std::string> parents;
    for (Staged& s : staged_) {
        s.copy.commit();
        parents.insert(parent_directory(s.copy.destination()));
        copied(s.index);
    }
    staged_.clear();
    for (const std::string& dir : parents) {
        sync_directory(dir);
    }
}

}  // namespace

void copy_files_synced_once(const std::vector<CopyJob>& jobs,
                            const std::function<void(size_t index)>& copied) {
    copy_files_synced_once(
        jobs.size(), [&](size_t i) { return jobs[i]; }, copied);
}

void copy_files_synced_once(size_t count, const std::function<CopyJob(size_t index)>& job,
                            const std::function<void(size_t index)>& copied) {
    Batch batch;
    for (size_t i = 0; i < count; ++i) {
        try {
            batch.stage(i, job(i));
        } catch (...) {
            // The jobs before this one are put in place, as one-by-one copying would
            // have left them; the staged copy of this one is dropped.
            const std::exception_ptr failure = std::current_exception();
            batch.commit(copied);
            std::rethrow_exception(failure);
        }
        if (batch.full()) {
            batch.commit(copied);
        }
    }
    batch.commit(copied);
}

}  // namespace velmora::platform
