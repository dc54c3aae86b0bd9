/*
 * Sets the core size limit to 0, clears the dumpable flag and drops SSLKEYLOGFILE, in that order;
 * a failed system call throws before the later steps.
 */
#include "platform/secrets_guard.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/failure.hpp"

namespace velmora::platform {

void protect_secrets_of_this_process() {
    // Soft and hard limit are both 0, so an unprivileged process cannot raise it again.
    const rlimit no_core{0, 0};
    if (::setrlimit(RLIMIT_CORE, &no_core) != 0) {
        throw_errno(FailureKind::Process, "Cannot turn off core dumps");
    }
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        throw_errno(FailureKind::Process, "Cannot make the process undumpable");
    }
    ::unsetenv("SSLKEYLOGFILE");
}

}  // namespace velmora::platform
