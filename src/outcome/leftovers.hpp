#pragma once

#include "core/host.hpp"
#include "core/targets.hpp"

namespace velmora {

// Removes what killed runs of the target left behind: its scratch directories
// and temporary files in the temporary directory, and the temporary copies in
// its install directory and beside its unit files (in the host's unit directory). Only names that
// carry the installer's temporary marker go, only this user's regular files and directories, never
// a link, another target's or this run's own; and the target's partial download when it is stale
// (partial_download.hpp). Writes one INFO line per path removed. Call while holding the target's
// run lock. Never fails.
void remove_leftovers_of_killed_runs(const Target& target, const Host& host);

}  // namespace velmora
