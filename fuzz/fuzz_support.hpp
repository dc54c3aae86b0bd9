#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace velmora::fuzz {

// Replaces the file at `path` with the input bytes; aborts when it cannot, since
// every later verdict would then be about a stale file.
inline void write_input(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    if (!out) {
        std::fprintf(stderr, "cannot write the input to %s\n", path.c_str());
        std::abort();
    }
}

// Stops the run as a finding, naming the broken promise.
[[noreturn]] inline void finding(const std::string& what) {
    std::fprintf(stderr, "FINDING: %s\n", what.c_str());
    std::abort();
}

}  // namespace velmora::fuzz
