#include "checks/eligibility.hpp"

#include "platform/failure.hpp"

namespace velmora {
bool system_type_check() { return system_type_check_at(HOST_CONFIG_PATH); }
bool system_type_check_at(const std::string&) { return false; }
}  // namespace velmora
