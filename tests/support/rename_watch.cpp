/*
 * Collects inotify events on one directory while a callback runs, then replays them in order to
 * find entries whose attributes changed after a rename. The watch has to exist before the action
 * starts, or early events are lost.
 */
#include "support/rename_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <stdexcept>

namespace velmora::testing_support {

std::set<std::string> changed_after_rename(const std::string& dir,
                                           const std::function<void()>& action) {
    // Non-blocking, so the read loop ends once the queue is empty instead of waiting for further
    // events.
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0 || ::inotify_add_watch(fd, dir.c_str(), IN_MOVED_TO | IN_ATTRIB) < 0) {
        throw std::runtime_error("cannot watch " + dir);
    }
    try {
        action();
    } catch (...) {
        ::close(fd);
        throw;
    }
    // The kernel queued every event while the action ran; read them all now.
    std::set<std::string> renamed, changed;
    alignas(inotify_event) char buffer[1 << 16];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            const std::string name = event->len > 0 ? event->name : "";
            if (!name.empty() && (event->mask & IN_MOVED_TO) != 0) {
                renamed.insert(name);
            } else if (!name.empty() && (event->mask & IN_ATTRIB) != 0 && renamed.count(name)) {
                // A chmod made under the temporary name, before the rename, does not count.
                changed.insert(name);
            }
            // Records vary in length: `len` covers the name and its padding.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(fd);
    return changed;
}

}  // namespace velmora::testing_support
