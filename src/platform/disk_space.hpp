#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::platform {

// What the file system holding `path` can still take for this process: bytes (the
// blocks root may use when running as root, else those any user may use) and files
// (nullopt when the file system keeps no count of them). `device` tells file systems
// apart. Throws Failure ("FileSystem") when `path` cannot be examined.
struct FreeSpace {
    uint64_t bytes = 0;
    std::optional<uint64_t> files;
    dev_t device = 0;
    uint64_t block_size = 0;
};
FreeSpace free_space(const std::string& path);

// What a set of files costs on a file system whose blocks are `block_size` bytes:
// each file's size rounded up to whole blocks.
uint64_t bytes_in_blocks(uint64_t size, uint64_t block_size);

}  // namespace velmora::platform
