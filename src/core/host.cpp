/*
 * Supplies the built-in Host, created on the first call and shared by reference until the process
 * ends.
 */
#include "core/host.hpp"

namespace velmora {

const Host& default_host() {
    static const Host host{
        .host_config = "/opt/quarn2/etc/custom/quarnConfig.xml",
        .unit_dir = "/etc/systemd/system",
        .cron_dir = "/etc/cron.d",
        .bucket = "velmora-releases",
    };
    return host;
}

}  // namespace velmora
