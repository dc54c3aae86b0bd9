#include "platform/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/cleanup.hpp"
#include "platform/failure.hpp"

namespace velmora::platform {
namespace {

[[noreturn]] void fail(const std::string& what, int err) {
    throw Failure("FileSystem", what + ": " + std::strerror(err));
}

std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

void fsync_directory(const std::string& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd && ::fsync(fd.get()) != 0 && errno != EINVAL) {
        fail("Cannot sync directory " + dir, errno);
    }
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

int Fd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::close_checked(const std::string& what) {
    if (fd_ >= 0 && ::close(release()) != 0) {
        fail("Cannot close " + what, errno);
    }
}

bool path_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void create_directories(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) {
        throw Failure("FileSystem", "Cannot create directory " + path + ": " + ec.message());
    }
    if (!is_directory(path)) {
        throw Failure("FileSystem", "Cannot create directory " + path + ": not a directory");
    }
}

std::vector<std::string> list_directory(const std::string& path) {
    DirHandle dir(::opendir(path.c_str()));
    if (!dir) {
        fail("Cannot list directory " + path, errno);
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
        errno = 0;
    }
    if (errno != 0) {
        fail("Cannot list directory " + path, errno);
    }
    return names;
}

std::string read_file(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        fail("Cannot open " + path, errno);
    }
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("Cannot read " + path, errno);
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
    return content;
}

std::optional<std::string> read_settings_file(const std::string& path, std::size_t max_bytes,
                                              bool ignore_other_types) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::nullopt;
        }
        fail("Cannot open " + path, errno);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        fail("Cannot examine " + path, errno);
    }
    if (!S_ISREG(info.st_mode)) {
        if (ignore_other_types) {
            return std::nullopt;
        }
        throw Failure("FileSystem", path + " is not a regular file");
    }
    const std::string too_large =
        path + " is larger than " + std::to_string(max_bytes) + " bytes and was not read";
    if (static_cast<std::size_t>(info.st_size) > max_bytes) {
        throw Failure("FileSystem", too_large);
    }
    // The size can change while it is read: the cap holds for what is read.
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("Cannot read " + path, errno);
        }
        if (n == 0) {
            return content;
        }
        if (content.size() + static_cast<std::size_t>(n) > max_bytes) {
            throw Failure("FileSystem", too_large);
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

void write_all(int fd, const char* data, size_t size, const std::string& what) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("Cannot write " + what, errno);
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

namespace {

void copy_content(int in, int out, off_t size, const std::string& src, const std::string& dst) {
    while (size > 0) {
        const ssize_t n =
            ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(size), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;  // short source, or copy_file_range unsupported: finish below
        }
        size -= n;
    }
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fail("Cannot read " + src, errno);
        }
        if (n == 0) {
            break;
        }
        write_all(out, buffer, static_cast<size_t>(n), dst);
    }
}

}  // namespace

std::string parent_directory(const std::string& path) {
    return parent_of(path);
}

void discard_temporary_copy(const std::string& tmp) noexcept {
    ::unlink(tmp.c_str());
    unregister_cleanup_path(tmp);
}

namespace {

constexpr size_t RANDOM_PART = 6;  // the XXXXXX of mkostemp

// "." + name + "." + TEMP_MARKER + "." without the random part; a long name is cut so
// that the whole stays a valid file name.
std::string temporary_copy_stem(const std::string& name) {
    const std::string tail = std::string(".") + TEMP_MARKER + ".";
    const size_t room = NAME_MAX - 1 - tail.size() - RANDOM_PART;
    return "." + name.substr(0, room) + tail;
}

}  // namespace

bool is_temporary_copy_name(const std::string& name) {
    const std::string tail = std::string(".") + TEMP_MARKER + ".";
    if (name.size() < 2 + tail.size() + RANDOM_PART || name[0] != '.' ||
        name.compare(name.size() - RANDOM_PART - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    return std::all_of(name.end() - RANDOM_PART, name.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
}

std::string write_temporary_copy(const std::string& src, const std::string& dst, Flush flush,
                                 std::optional<mode_t> mode) {
    Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!in || ::fstat(in.get(), &st) != 0) {
        fail("Cannot open " + src, errno);
    }
    if (!S_ISREG(st.st_mode)) {
        throw Failure("FileSystem", "Cannot copy " + src + ": not a regular file");
    }
    if (is_directory(dst)) {
        throw Failure("FileSystem",
                      "Cannot copy " + src + " to " + dst + ": destination is a directory");
    }
    Fd out;
    const std::string tmp = create_registered([&] {
        std::string pattern = parent_of(dst) + "/" +
                              temporary_copy_stem(dst.substr(dst.rfind('/') + 1)) +
                              std::string(RANDOM_PART, 'X');
        out = Fd(::mkostemp(pattern.data(), O_CLOEXEC));
        if (!out) {
            fail("Cannot create a temporary file for " + dst, errno);
        }
        return pattern;
    });
    try {
        copy_content(in.get(), out.get(), st.st_size, src, dst);
        // The final mode goes on before the sync and the rename: `dst` never has
        // another one, and the mode reaches the disk with the content.
        if (::fchmod(out.get(), mode.value_or(st.st_mode & 07777)) != 0) {
            fail("Cannot set mode of " + dst, errno);
        }
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (::futimens(out.get(), times) != 0) {
            fail("Cannot set times of " + dst, errno);
        }
        if (flush == Flush::now && ::fsync(out.get()) != 0) {
            fail("Cannot sync " + dst, errno);
        }
        if (flush == Flush::later) {
            // Start the write-back now so the disk works while the next files are
            // copied; a hint only, the caller syncs before renaming.
            (void)::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
        }
        out.close_checked(dst);
    } catch (...) {
        discard_temporary_copy(tmp);
        throw;
    }
    return tmp;
}

void copy_file_replacing(const std::string& src, const std::string& dst,
                         std::optional<mode_t> mode) {
    const std::string tmp = write_temporary_copy(src, dst, Flush::now, mode);
    if (::rename(tmp.c_str(), dst.c_str()) != 0) {
        const int err = errno;
        discard_temporary_copy(tmp);
        fail("Cannot replace " + dst, err);
    }
    unregister_cleanup_path(tmp);
    fsync_directory(parent_of(dst));
}

void set_mode(const std::string& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) {
        fail("Cannot set mode of " + path, errno);
    }
}

void remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0) {
        fail("Cannot remove " + path, errno);
    }
}

void remove_tree_quietly(const std::string& path) noexcept {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

bool is_own_regular_file(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

std::string temporary_prefix(const std::string& owner) {
    return std::string(TEMP_MARKER) + "." + owner + ".";
}

std::vector<std::string> remove_leftover_temporaries_in(const std::string& dir,
                                                        const std::string& owner) {
    const std::string prefix = temporary_prefix(owner);
    std::vector<std::string> removed;
    DirHandle listing(::opendir(dir.c_str()));
    if (!listing) {
        return removed;
    }
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string name = entry->d_name;
        const std::string path = dir + "/" + name;
        struct stat st {};
        if (name.rfind(prefix, 0) != 0 || ::lstat(path.c_str(), &st) != 0 ||
            st.st_uid != ::geteuid() || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) ||
            is_registered_cleanup_path(path)) {
            continue;
        }
        remove_tree_quietly(path);
        removed.push_back(path);
    }
    return removed;
}

std::vector<std::string> remove_leftover_temporaries(const std::string& owner) {
    return remove_leftover_temporaries_in(temp_directory(), owner);
}

std::string temp_directory() {
    std::error_code ec;
    std::string dir = std::filesystem::temp_directory_path(ec).string();
    if (ec || dir.empty()) {
        dir = "/tmp";
    }
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }
    return dir;
}

TempFile::TempFile(const std::string& prefix) {
    path_ = create_registered([&] {
        std::string pattern = temp_directory() + "/" + prefix + "XXXXXX";
        const Fd fd(::mkostemp(pattern.data(), O_CLOEXEC));
        if (!fd) {
            fail("Cannot create a temporary file in " + temp_directory(), errno);
        }
        return pattern;
    });
}

TempFile::~TempFile() {
    ::unlink(path_.c_str());
    unregister_cleanup_path(path_);
}

ScratchDir::ScratchDir(const std::string& prefix) {
    path_ = create_registered([&] {
        std::string pattern = temp_directory() + "/" + prefix + "XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            fail("Cannot create a scratch directory in " + temp_directory(), errno);
        }
        return pattern;
    });
}

ScratchDir::~ScratchDir() {
    remove_tree_quietly(path_);
    unregister_cleanup_path(path_);
}

}  // namespace velmora::platform
