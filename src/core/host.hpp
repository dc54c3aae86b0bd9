#pragma once

#include <string>

namespace velmora {

// The fixed places of the device a run reads and writes outside the target's own
// directories, and the release bucket. Every stage that reaches one of them takes
// the Host with the Target; a run uses default_host(), tests one on a temporary
// directory.
struct Host {
    std::string host_config;  // the host product's configuration, read only
    std::string unit_dir;     // systemd's unit directory, for the unit files
    std::string cron_dir;     // the cron entries "install-<target>-cron"
    std::string bucket;       // the release bucket holding every target's objects
};

// The real device's: built in, and relocated by nothing (no environment variable,
// no option).
const Host& default_host();

}  // namespace velmora
