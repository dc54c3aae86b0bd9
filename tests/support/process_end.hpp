#pragma once

#include <sys/types.h>

namespace velmora::testing_support {

// True once `pid` has ended (gone, or a zombie nobody has reaped yet); gives up
// after a few seconds, as a SIGKILL takes effect only when the target next runs.
bool ends_soon(pid_t pid);

}  // namespace velmora::testing_support
