#pragma once

#include <string>

namespace velmora {

// Writes install_error-<stamp>.log into `local_path` with the reason and the last
// five minutes of the unit's journal. Fails only when the report itself cannot be written.
void write_install_error_log(const std::string& reason, const std::string& local_path,
                             const std::string& service_name);

}  // namespace velmora
