#pragma once

#include <string>

namespace velmora {

// The host product's configuration, read only.
inline constexpr const char* HOST_CONFIG_PATH = "/opt/quarn2/etc/custom/quarnConfig.xml";

// True when the host configuration names this device itself ("127.0.0.1") as its
// database server. Never fails: every problem is logged and yields false.
[[nodiscard]] bool system_type_check();
[[nodiscard]] bool system_type_check_at(const std::string& config_path);

}  // namespace velmora
