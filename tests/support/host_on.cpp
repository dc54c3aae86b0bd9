/*
 * Builds a Host whose three paths sit under one given root and creates the two directories,
 * leaving the configuration file to the caller.
 */
#include "support/host_on.hpp"

#include <filesystem>

namespace velmora::testing_support {

Host host_on(const std::string& root) {
    const Host host{
        .host_config = root + "/quarnConfig.xml",
        .unit_dir = root + "/units",
        .cron_dir = root + "/cron.d",
        .bucket = "releases",
    };
    std::filesystem::create_directories(host.unit_dir);
    std::filesystem::create_directories(host.cron_dir);
    return host;
}

}  // namespace velmora::testing_support
