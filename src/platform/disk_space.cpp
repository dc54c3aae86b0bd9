/*
 * Reports the room left on a file system and rounds file sizes up to its blocks, so that a caller
 * can compare what files need with what is free.
 */
#include "platform/disk_space.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/failure.hpp"

namespace velmora::platform {

FreeSpace free_space(const std::string& path) {
    struct statvfs vfs {};
    struct stat st {};
    if (::statvfs(path.c_str(), &vfs) != 0 || ::stat(path.c_str(), &st) != 0) {
        throw_errno(FailureKind::FileSystem, "Cannot examine the file system of " + path);
    }
    const bool root = ::geteuid() == 0;
    FreeSpace space;
    // statvfs counts blocks in units of f_frsize; f_bsize stands in when that is zero.
    space.block_size = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    space.bytes = static_cast<uint64_t>(root ? vfs.f_bfree : vfs.f_bavail) * space.block_size;
    if (vfs.f_files != 0) {
        space.files = static_cast<uint64_t>(root ? vfs.f_ffree : vfs.f_favail);
    }
    space.device = st.st_dev;
    return space;
}

uint64_t bytes_in_blocks(uint64_t size, uint64_t block_size) {
    if (block_size == 0) {
        return size;
    }
    // With blocks of 4096, a size of 5000 gives 9095 / 4096 = 2 blocks, so 8192; 4096 stays 4096
    // and 0 stays 0.
    return (size + block_size - 1) / block_size * block_size;
}

}  // namespace velmora::platform
