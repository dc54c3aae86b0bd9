/*
 * Deletes the cron file the installer named after a target from the host's cron directory, logging
 * whether it was absent or removed; an exception from the removal ends as a warning.
 */
#include "outcome/cron.hpp"

#include "core/log.hpp"
#include "platform/fs.hpp"

namespace velmora {

void remove_cron_job(const std::string& target, const Host& host) {
    const std::string path = platform::join_path(host.cron_dir, "install-" + target + "-cron");
    if (!platform::path_exists(path)) {
        log_info("[Cleanup] No " + path + " cron job found to remove.");
        return;
    }
    try {
        platform::remove_file(path);
        log_info("[Cleanup] Removed " + target + " cron job (" + path + ").");
    } catch (const std::exception& failure) {
        log_warning(std::string("[Cleanup] Failed to remove cron job: ") + failure.what());
    }
}

}  // namespace velmora
