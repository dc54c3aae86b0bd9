#include "platform/run_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/failure.hpp"
#include "platform/root_dir.hpp"

namespace velmora::platform {

Fd try_lock_run(const std::string& dir, const std::string& name) {
    // Only root may write the directory: nobody else can plant, hold or replace
    // the lock file, so no other user can keep the runs from going on.
    const Fd lock_dir = open_root_only_directory(dir);
    const std::string file = "velmora-installer-" + name + ".lock";
    const std::string path = dir + "/" + file;
    Fd fd = open_root_owned_file(lock_dir, file, O_RDWR | O_CREAT, path);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return Fd();
        }
        if (errno != EINTR) {
            throw_errno(FailureKind::FileSystem, "Cannot lock " + path);
        }
    }
    return fd;
}

}  // namespace velmora::platform
