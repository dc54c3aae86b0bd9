#include "platform/run_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>

#include "platform/failure.hpp"

namespace velmora::platform {

Fd try_lock_run(const std::string& dir, const std::string& name) {
    create_directories(dir);
    const std::string path = dir + "/velmora-installer-" + name + ".lock";
    // O_NOFOLLOW: a link planted at the lock path must not make root create or
    // truncate a file elsewhere.
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        throw Failure("FileSystem", "Cannot open lock " + path + ": " + std::strerror(errno));
    }
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return Fd();
        }
        if (errno != EINTR) {
            throw Failure("FileSystem", "Cannot lock " + path + ": " + std::strerror(errno));
        }
    }
    return fd;
}

}  // namespace velmora::platform
