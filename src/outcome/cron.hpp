#pragma once

#include <string>

#include "core/host.hpp"

namespace velmora {

// Deletes "install-<target>-cron" of the host's cron directory if present. Never fails.
void remove_cron_job(const std::string& target, const Host& host);

}  // namespace velmora
