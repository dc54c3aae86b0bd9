/*
 * Holds the table of installable targets and derives file and unit names from a row. What differs
 * between targets is data in the row, so the functions have no case for a particular target.
 */
#include "core/targets.hpp"

#include "platform/fs.hpp"

namespace velmora {

// Filled at program start, so initialisers of globals in other source files must not read it.
const TargetTable TARGETS = {
    Target{
        .name = "velmora",
        .log_dir = "/opt/quarn-velmora",
        .s3_version_key = "velmora/velmora.version",
        .s3_tarball_fmt = "velmora/velmora-{}.tar.gz",
        .local_path = "/opt/quarn-velmora/",
        .service_file = "velmora.service",
        // An address, not "localhost": a name may resolve to ::1 first.
        .health_url = "http://127.0.0.1:53411/health",
        .system_check = true,
        .timer_file = std::nullopt,
    },
    Target{
        .name = "velmora-updater",
        .log_dir = "/opt/velmora-updater",
        .s3_version_key = "velmora-updater/velmora-updater.version",
        .s3_tarball_fmt = "velmora-updater/velmora-updater-{}.tar.gz",
        .local_path = "/opt/velmora-updater/",
        .service_file = "velmora-updater.service",
        .health_url = std::nullopt,
        .system_check = false,
        .timer_file = "velmora-updater.timer",
    },
};

// Matches exactly, so the caller trims and lower-cases first. The pointer is valid only as long as
// the table.
const Target* find_target(const TargetTable& table, std::string_view name) {
    for (const Target& target : table) {
        if (target.name == name) {
            return &target;
        }
    }
    return nullptr;
}

std::string service_name(const Target& target) {
    const std::string& name = target.service_file;
    // Cuts at the last dot: "a.b.service" gives "a.b". A name without a dot, or with only a
    // leading one, stays whole.
    const auto dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string local_version_file(const Target& target) {
    return platform::join_path(target.local_path, target.name + ".version");
}

std::string run_lock_name(const Target& target) {
    // For the target "velmora" this gives ".velmora-installer.velmora.lock".
    return OWN_FILE_PREFIX + target.name + ".lock";
}

}  // namespace velmora
