#include "platform/run_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/failure.hpp"
#include "platform/private_dir.hpp"

namespace velmora::platform {

Fd try_lock_run(const std::string& dir, const std::string& name) {
    // Only this user may write the directory: nobody else can plant, hold or
    // replace the lock file, so no other user can keep the runs from going on.
    (void)open_private_directory(dir);
    const std::string path = (dir.empty() || dir.back() == '/' ? dir : dir + "/") + name;
    Fd fd = open_own_entry(dir, name, O_RDWR | O_CREAT, 0600);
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
