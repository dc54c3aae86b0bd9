#include "platform/process.hpp"

#include "platform/failure.hpp"

namespace velmora::platform {
int run_passthrough(const std::vector<std::string>&) { throw Failure("Process", "not implemented"); }
CapturedRun run_captured(const std::vector<std::string>&) { throw Failure("Process", "not implemented"); }
}  // namespace velmora::platform
