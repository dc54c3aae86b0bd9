#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// One installable target: its name and every path, key and switch that differs
// between targets. Each target-specific choice of a run follows from the row:
// - the name is the value of "--target=", the executable in the package and the
//   mark of the target's run lock, install record, cron entry and temporary files;
// - the timer is deployed, and enabled in place of the service, when the row has one.
struct Target {
    std::string name;
    std::string log_dir;
    std::string s3_version_key;
    std::string s3_tarball_fmt;  // "{}" marks where the version text goes
    std::string local_path;      // install directory, always ends in "/"
    std::string service_file;    // unit file name, in the host's unit directory
    std::optional<std::string> health_url;
    bool system_check = false;
    std::optional<std::string> timer_file;  // unit file name, beside the service's
};

using TargetTable = std::vector<Target>;

// The built-in target table, in order: "velmora", "velmora-updater". The first row
// is the target of a run that names none.
extern const TargetTable TARGETS;

// Entry of `table` (a run passes TARGETS) for `name`, or nullptr.
const Target* find_target(const TargetTable& table, std::string_view name);

// "velmora" from "velmora.service".
std::string service_name(const Target& target);
// install directory + target name + ".version".
std::string local_version_file(const Target& target);
// The start of the names of the files a run keeps for itself in the install
// directory (its lock, its install record); no package member may take one.
inline constexpr const char* OWN_FILE_PREFIX = ".velmora-installer.";
// OWN_FILE_PREFIX + target name + ".lock", in the install directory: one run per target
// at a time.
std::string run_lock_name(const Target& target);

}  // namespace velmora
