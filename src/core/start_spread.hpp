#pragma once

#include <functional>
#include <optional>
#include <string>

namespace velmora {

// The start spread of a fleet: VELMORA_START_SPREAD=SECONDS in the environment of
// the cron entry makes each run wait a random 0 to SECONDS before it does
// anything, so devices whose entries fire at the same minute do not all reach
// the release bucket in the same second. Unset or 0: no wait.

constexpr int MAX_START_SPREAD_SECONDS = 3600;

// Whole seconds from 0 to MAX_START_SPREAD_SECONDS; nullopt for anything else.
std::optional<int> parse_start_spread(const std::string& text);

// Reads VELMORA_START_SPREAD, logs the wait and waits (with `sleep`, a real pause
// when empty). A value that is no spread is logged as a warning and ignored.
void wait_start_spread(const std::function<void(double seconds)>& sleep = {});

}  // namespace velmora
