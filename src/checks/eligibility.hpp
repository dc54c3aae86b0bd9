#pragma once

#include "core/host.hpp"

namespace velmora {

// True when the host configuration (`host.host_config`, read only) names this
// device itself ("127.0.0.1") as its database server. Never fails: every problem
// is logged and yields false.
[[nodiscard]] bool system_type_check(const Host& host);

}  // namespace velmora
