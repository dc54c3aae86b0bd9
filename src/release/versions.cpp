#include "release/versions.hpp"

#include "platform/failure.hpp"

namespace velmora {
std::string get_latest_version_from_s3(const std::string&, const std::string&) {
    throw Failure("S3", "not implemented");
}
std::optional<std::string> get_local_version(const std::string&) { return std::nullopt; }
std::string trim_version(const std::string& text) { return text; }
}  // namespace velmora
