#pragma once

#include <string>

#include "core/targets.hpp"

namespace velmora {

inline constexpr const char* SYSTEM_UNIT_DIR = "/etc/systemd/system/";

// Copies the unit file from the install directory to `service_path`, mode 0644.
void deploy_service_file(const std::string& local_path, const std::string& service_path);

// Copies the timer unit from the install directory to the system unit directory, mode 0644.
void deploy_timer_file(const std::string& local_path,
                       const std::string& timer_file = "velmora-updater.timer");
void deploy_timer_file_into(const std::string& local_path, const std::string& timer_file,
                            const std::string& unit_dir);

// systemctl daemon-reload, then enable --now of the service or the updater's timer.
void systemd_reload_and_enable(const std::string& target, const Target& params);

}  // namespace velmora
