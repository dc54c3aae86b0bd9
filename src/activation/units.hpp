#pragma once

#include <string>
#include <vector>

#include "core/host.hpp"
#include "core/targets.hpp"
#include "platform/copy_batch.hpp"

namespace velmora {

// Copies the target's service file, then its timer file when the row has one, from
// the install directory into the host's unit directory, mode 0644, unless one is
// there already with that content and mode. Fails when a source is missing or a
// unit path is a symbolic link (a masked unit).
void deploy_unit_files(const Target& target, const Host& host);

// The target's unit files as the package step lays them in with the package's
// files (into the host's unit directory), mode 0644. Fails as the deploy would
// when one's path is a symbolic link (a masked unit).
std::vector<platform::OutsideCopy> unit_copies(const Target& target, const Host& host);

// The unit that starts the target: its timer when the row has one, else its service.
std::string unit_to_enable(const Target& target);

// systemctl daemon-reload, then enable --now of unit_to_enable(target); then the
// links systemd made for it are synced (sync_enable_links of the host's unit
// directory), so they are on disk before the run clears its install record.
void systemd_reload_and_enable(const Target& target, const Host& host);

// systemd creates enable links (and a missing "<unit>.wants" directory) without
// syncing them: syncs every "*.wants" and "*.requires" directory of `unit_dir`,
// then `unit_dir` itself. Throws Failure ("FileSystem") when one cannot be synced.
void sync_enable_links(const std::string& unit_dir);

}  // namespace velmora
