#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

// One installable target: every path, key and switch that differs between targets.
struct Target {
    std::string log_dir;
    std::string s3_version_key;
    std::string s3_tarball_fmt;  // "{}" marks where the version text goes
    std::string local_path;      // install directory, always ends in "/"
    std::string service_path;
    std::optional<std::string> health_url;
    bool system_check = false;
    std::optional<std::string> timer_file;  // updater only
};

using TargetTable = std::vector<std::pair<std::string, Target>>;

// The release bucket holding the version objects and packages of every target.
extern const std::string S3_BUCKET;
// The built-in target table, in order: "velmora", "velmora-updater".
extern const TargetTable TARGETS;

// Entry of TARGETS for `name`, or nullptr.
const Target* find_target(std::string_view name);

// "velmora" from "/etc/systemd/system/velmora.service".
std::string service_name(const Target& target);
// install directory + target name + ".version".
std::string local_version_file(const std::string& target_name, const Target& target);
// Joins a directory and a name with exactly one "/" between them.
std::string join_path(const std::string& dir, const std::string& name);

}  // namespace velmora
