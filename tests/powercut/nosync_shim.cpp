// Preloaded into a run to prove that the power-cut check sees a missing sync:
// the NTH (1-based) fsync, fdatasync or syncfs on a descriptor whose path is
// VELMORA_NOSYNC_PATH returns 0 without reaching the kernel; a path ending in
// "*" names every path that begins with the rest (a temporary directory's random
// name). Without both variables every call goes through.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<long> seen{0};

bool skip(int fd) {
    const char* path = std::getenv("VELMORA_NOSYNC_PATH");
    const char* nth = std::getenv("VELMORA_NOSYNC_NTH");
    if (path == nullptr || nth == nullptr) {
        return false;
    }
    char link[PATH_MAX];
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
    if (n < 0) {
        return false;
    }
    const std::string actual(link, static_cast<size_t>(n));
    const std::string wanted(path);
    const bool matches = !wanted.empty() && wanted.back() == '*'
                             ? actual.rfind(wanted.substr(0, wanted.size() - 1), 0) == 0
                             : actual == wanted;
    if (!matches) {
        return false;
    }
    return seen.fetch_add(1) + 1 == std::strtol(nth, nullptr, 10);
}

template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int fsync(int fd) {
    static const auto real = next<int (*)(int)>("fsync");
    return skip(fd) ? 0 : real(fd);
}

int fdatasync(int fd) {
    static const auto real = next<int (*)(int)>("fdatasync");
    return skip(fd) ? 0 : real(fd);
}

int syncfs(int fd) {
    static const auto real = next<int (*)(int)>("syncfs");
    return skip(fd) ? 0 : real(fd);
}
}
