#include "platform/json.hpp"

#include "platform/failure.hpp"

namespace velmora::platform {
std::optional<std::string> json_object_string_member(const std::string&, const std::string&) {
    throw Failure("JSON", "not implemented");
}
}  // namespace velmora::platform
