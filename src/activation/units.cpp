#include "activation/units.hpp"

#include "platform/failure.hpp"

namespace velmora {
void deploy_service_file(const std::string&, const std::string&) { throw Failure("FileSystem", "not implemented"); }
void deploy_timer_file(const std::string& local_path, const std::string& timer_file) {
    deploy_timer_file_into(local_path, timer_file, SYSTEM_UNIT_DIR);
}
void deploy_timer_file_into(const std::string&, const std::string&, const std::string&) {
    throw Failure("FileSystem", "not implemented");
}
void systemd_reload_and_enable(const std::string&, const Target&) { throw Failure("Process", "not implemented"); }
}  // namespace velmora
