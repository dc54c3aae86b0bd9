#include "platform/archive.hpp"

#include "platform/failure.hpp"

namespace velmora::platform {
void extract_archive(const std::string&, const std::string&) { throw Failure("Archive", "not implemented"); }
}  // namespace velmora::platform
