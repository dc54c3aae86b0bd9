#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::platform {

struct CopyJob {
    std::string src;
    std::string dst;
    // `src` is not needed afterwards: moved if it can be, else removed once copied.
    bool drop_source = false;
    std::optional<mode_t> mode = std::nullopt;  // the copy's mode; the source's if none
};

// copy_file_replacing for each job in order, with the same guarantees (each `dst`
// is the old or the new file after a crash), but all copies are written first and
// then synced by one sync of the file system, not one sync per file. `copied(i)` is called once job
// i's file is in place. A job that cannot be copied fails the call once the jobs before it are in
// place.
void copy_files_synced_once(const std::vector<CopyJob>& jobs,
                            const std::function<void(size_t index)>& copied);
// The same for `count` jobs that `job(i)` makes one at a time, in order: a long list
// of files is never held whole.
void copy_files_synced_once(size_t count, const std::function<CopyJob(size_t index)>& job,
                            const std::function<void(size_t index)>& copied);

}  // namespace velmora::platform
