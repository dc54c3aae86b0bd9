#pragma once

namespace velmora::testing_support {

// A port on 127.0.0.1 that was free a moment ago and has nothing listening on it.
int free_loopback_port();

}  // namespace velmora::testing_support
