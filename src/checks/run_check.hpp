#pragma once

#include <ostream>

#include "core/host.hpp"
#include "core/targets.hpp"

namespace velmora {

// The look before a rollout: what an install run of `target` would find and do
// now, one line per finding on `out` ("name: value"), ending with the verdict.
// Reads what a run reads (the host configuration, the health endpoint, the AWS
// settings, the version object, the local version) and writes nothing: no log,
// lock, record, report or cron change, no file at all. True when a run could
// proceed, false when it would fail (the verdict line gives the reason).
[[nodiscard]] bool check_run_readiness(const Target& target, const Host& host, std::ostream& out);

}  // namespace velmora
