#pragma once

#include <optional>
#include <string>

#include "core/targets.hpp"

namespace velmora {

// The record of an install in progress: a file in the install directory named
// OWN_FILE_PREFIX + target name + ".installing". It is written, durably, just
// before the first file of a package goes into the install directory, moves on
// once every file (the version file last) is in place, and is removed when the
// install has completed. While it is there, the version file does not count as
// installed.
enum class InstallStage {
    files,       // the package's files are being laid in: some may be old
    activation,  // every file is in place; the units, activation or health check are not done
};

struct InstallRecord {
    InstallStage stage = InstallStage::files;
    std::string version;  // of the package being installed
};

std::string install_record_path(const Target& target);

// Records, durably, that the install of `version` has reached `stage`. Fails when
// the record cannot be written.
void record_install_stage(const Target& target, InstallStage stage, const std::string& version);

// The record left by an install that did not complete, or nullopt. A record that
// cannot be read or understood counts as one at InstallStage::files. Never fails.
std::optional<InstallRecord> read_install_record(const Target& target);

// "install of version <v> did not complete in an earlier run (<path>)", for the
// log lines that say why a run installs again.
std::string unfinished_install_text(const Target& target, const InstallRecord& record);

// Clears the record once the install has completed. Fails when it cannot.
void clear_install_record(const Target& target);

}  // namespace velmora
