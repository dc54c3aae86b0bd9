#pragma once

#include <stdlib.h>

#include <string>

namespace velmora::testing_support {

// Directory of the fake systemctl and journalctl scripts.
inline std::string fakes_dir() {
    return std::string(VELMORA_SOURCE_DIR) + "/tests/support/fakes";
}

// Puts the fake systemctl and journalctl first on this process's PATH.
inline void put_fakes_on_path() {
    const char* path = ::getenv("PATH");
    const std::string current = path != nullptr ? path : "/usr/bin:/bin";
    if (current.rfind(fakes_dir() + ":", 0) != 0) {
        ::setenv("PATH", (fakes_dir() + ":" + current).c_str(), 1);
    }
}

}  // namespace velmora::testing_support
