#pragma once

#include <string>
#include <vector>

#include "core/targets.hpp"
#include "platform/copy_batch.hpp"

namespace velmora {

inline constexpr const char* SYSTEM_UNIT_DIR = "/etc/systemd/system/";

// Copies the unit file from the install directory to `service_path`, mode 0644,
// unless it is there already.
void deploy_service_file(const std::string& local_path, const std::string& service_path);

// Copies the timer unit from the install directory to `unit_dir`, mode 0644.
void deploy_timer_file_into(const std::string& local_path, const std::string& timer_file,
                            const std::string& unit_dir);

// Deploys the target's service file, then its timer (into the system unit
// directory, or `unit_dir`) when the row has one.
void deploy_unit_files(const Target& target);
void deploy_unit_files_into(const Target& target, const std::string& unit_dir);

// The target's unit files as the package step lays them in with the package's files
// (the service's, and the timer's into `unit_dir`), mode 0644. Fails as the deploy
// would when one's path is a symbolic link (a masked unit).
std::vector<platform::OutsideCopy> unit_copies(const Target& target,
                                               const std::string& unit_dir = SYSTEM_UNIT_DIR);

// The unit that starts the target: its timer when the row has one, else its service.
std::string unit_to_enable(const Target& target);

// systemctl daemon-reload, then enable --now of unit_to_enable(target); then the
// links systemd made for it are synced (sync_enable_links of the system unit
// directory), so they are on disk before the run clears its install record.
void systemd_reload_and_enable(const Target& target);

// systemd creates enable links (and a missing "<unit>.wants" directory) without
// syncing them: syncs every "*.wants" and "*.requires" directory of `unit_dir`,
// then `unit_dir` itself. Throws Failure ("FileSystem") when one cannot be synced.
void sync_enable_links(const std::string& unit_dir);

}  // namespace velmora
