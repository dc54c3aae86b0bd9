#pragma once

#include <string>

namespace velmora {

// Where the records of installs in progress live: outside every install
// directory, in a directory only root can write.
inline constexpr const char* INSTALL_RECORD_DIR = "/var/lib/velmora-installer";

// `dir`/<target name>.installing
std::string install_record_path(const std::string& dir, const std::string& target_name);

// Records, durably, that an install of `version` for the target has begun: the
// version file in the install directory does not count until the record is
// cleared. Fails when the record cannot be written.
void record_install_started(const std::string& target_name, const std::string& version);
void record_install_started_in(const std::string& dir, const std::string& target_name,
                               const std::string& version);

// Clears the record once the install has completed. Fails when it cannot.
void clear_install_record(const std::string& target_name);
void clear_install_record_in(const std::string& dir, const std::string& target_name);

}  // namespace velmora
