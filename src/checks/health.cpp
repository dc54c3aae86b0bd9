#include "checks/health.hpp"

#include "platform/failure.hpp"

namespace velmora {
bool is_velmora_running(const std::optional<std::string>&) { return false; }
bool check_health_with_backoff(const std::optional<std::string>&, int, int) { return false; }
}  // namespace velmora
