#pragma once

#include <string>

#include "core/host.hpp"

namespace velmora::testing_support {

// A host whose fixed places lie under `root`: the configuration "quarnConfig.xml"
// (not written), the unit directory "units" and the cron directory "cron.d" (both
// created), and the bucket "releases".
Host host_on(const std::string& root);

}  // namespace velmora::testing_support
