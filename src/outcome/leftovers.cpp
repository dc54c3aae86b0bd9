/*
 * Sweeps up after runs of a target that were killed before they could clean up: first the
 * temporary directory, then the install and unit directories, and last the target's stale partial
 * download. The platform helpers return the paths they deleted, and a log line is written for
 * each.
 */
#include "outcome/leftovers.hpp"

#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "platform/atomic_file.hpp"
#include "platform/fs.hpp"
#include "platform/temporary_files.hpp"
#include "release/partial_download.hpp"

namespace velmora {
namespace {

void log_removed(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        log_info("[Cleanup] Deleted leftover temporary path " + path);
    }
}

// The temporary copies beside one file (`name`, or every file when nullopt) of `dir`.
void remove_copies(const std::string& dir, const std::optional<std::string>& name) {
    // A directory that does not exist has nothing to search and earns no warning.
    if (!platform::is_directory(dir)) {
        return;
    }
    try {
        log_removed(platform::remove_leftover_copies(dir, name));
    } catch (const std::exception& failure) {
        log_warning("[Cleanup] Could not look for leftover temporary files in " + dir + ": " +
                    failure.what());
    }
}

}  // namespace

void remove_leftovers_of_killed_runs(const Target& target, const Host& host) {
    log_removed(platform::remove_leftover_temporaries(platform::temp_directory(), target.name));
    if (platform::is_directory(target.local_path)) {
        // A killed install's staging directory.
        log_removed(platform::remove_leftover_temporaries(target.local_path, target.name));
    }
    remove_copies(target.local_path, std::nullopt);
    // The unit directory belongs to the host, not to this target, so the search there is narrowed
    // to the target's own unit files.
    remove_copies(host.unit_dir, target.service_file);
    if (target.timer_file) {
        remove_copies(host.unit_dir, *target.timer_file);
    }
    remove_stale_partial_download(target, std::time(nullptr));
}

}  // namespace velmora
