#pragma once

#include <string>

namespace velmora {

inline constexpr const char* CRON_DIR = "/etc/cron.d";

// Deletes /etc/cron.d/install-<target>-cron if present. Never fails.
void remove_cron_job(const std::string& target);
void remove_cron_job_in(const std::string& target, const std::string& cron_dir);

}  // namespace velmora
