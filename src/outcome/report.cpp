#include "outcome/report.hpp"

#include "platform/failure.hpp"

namespace velmora {
void write_install_error_log(const std::string&, const std::string&, const std::string&) {}
}  // namespace velmora
