/*
 * Wraps the POSIX file calls in owning descriptors, directory readers and helpers that read,
 * write, copy and remove. Failures are thrown as Failure with the system's reason, while the
 * status queries answer with false or nullopt and the quiet helpers drop the error. read_to_end is
 * the shared read loop: whole files, size-capped settings files and the tail of a copy all go
 * through it with a different consumer. Copying starts with open_copy_source, whose descriptor and
 * size are what copy_content takes.
 */
#include "platform/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/failure.hpp"

namespace velmora::platform {
namespace {

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and "a" gives ".". A trailing slash
// counts as a separator, so "/a/b/" gives "/a/b".
std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void DirCloser::operator()(DIR* dir) const {
    ::closedir(dir);
}

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this check a self-assignment would close the descriptor it is meant to keep.
    // Otherwise the one held so far is closed before the other's is taken over.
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

// Hands the descriptor to the caller, who must close it. The -1 left behind keeps the destructor
// from closing it as well.
int Fd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::close_checked(const std::string& what) {
    // The descriptor is given up before the result is known, so the destructor does not close it
    // again after a failure; by then its number could belong to another file. An empty Fd passes
    // without error.
    if (fd_ >= 0 && ::close(release()) != 0) {
        throw_errno(FailureKind::FileSystem, "Cannot close " + what);
    }
}

// Follows links, so a dangling link counts as absent, and so does a path that cannot be examined
// for lack of permission.
bool path_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Follows links; a relative path is taken from `dir_fd`. Any failure gives nullopt, not just a
// missing file.
std::optional<struct stat> file_status(const std::string& path, int dir_fd) {
    struct stat st {};
    if (::fstatat(dir_fd, path.c_str(), &st, 0) != 0) {
        return std::nullopt;
    }
    return st;
}

// Like file_status, but a link is described itself rather than its target.
std::optional<struct stat> link_status(const std::string& path, int dir_fd) {
    struct stat st {};
    if (::fstatat(dir_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    return st;
}

void create_directories(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) {
        throw Failure(FailureKind::FileSystem,
                      "Cannot create directory " + path + ": " + ec.message());
    }
    // A clear error code is not taken as proof: the path must now be a directory, or a link to
    // one.
    if (!is_directory(path)) {
        throw Failure(FailureKind::FileSystem,
                      "Cannot create directory " + path + ": not a directory");
    }
}

DirectoryReader::DirectoryReader(const std::string& path)
    : path_(path), dir_(::opendir(path.c_str())) {
    if (!dir_) {
        throw_errno(FailureKind::FileSystem, "Cannot list directory " + path);
    }
}

std::optional<std::string> DirectoryReader::next(unsigned char* type) {
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared before each call so that an old value is not mistaken for a failure.
        errno = 0;
        const dirent* entry = ::readdir(dir_.get());
        if (entry == nullptr) {
            if (errno != 0) {
                throw_errno(FailureKind::FileSystem, "Cannot list directory " + path_);
            }
            return std::nullopt;
        }
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            // Some file systems give DT_UNKNOWN here, so a caller that needs the type must be
            // ready to look it up.
            if (type != nullptr) {
                *type = entry->d_type;
            }
            return std::string(entry->d_name);
        }
    }
}

std::vector<std::string> list_directory(const std::string& path) {
    DirectoryReader reader(path);
    std::vector<std::string> names;
    while (std::optional<std::string> name = reader.next()) {
        names.push_back(std::move(*name));
    }
    return names;
}

// Reads from the descriptor's current position until read() returns 0, and leaves it open. The
// data passed to `consume` lies in a local buffer that the next read overwrites, so it must be
// used or copied within the call. An exception from `consume` ends the reading and reaches the
// caller.
void read_to_end(int fd, const std::string& path,
                 const std::function<void(const char* data, size_t size)>& consume,
                 FailureKind kind) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw_errno(kind, "Cannot read " + path);
        }
        if (n == 0) {
            return;
        }
        consume(buffer, static_cast<size_t>(n));
    }
}

std::string read_file(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        throw_errno(FailureKind::FileSystem, "Cannot open " + path);
    }
    std::string content;
    read_to_end(fd.get(), path, [&](const char* data, size_t size) { content.append(data, size); });
    return content;
}

std::optional<std::string> read_settings_file(const std::string& path, std::size_t max_bytes,
                                              bool ignore_other_types) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOCTTY
    // keeps a terminal from becoming the controlling one. The type is checked afterwards on the
    // open descriptor, so it is that of the very file that is read.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::nullopt;
        }
        throw_errno(FailureKind::FileSystem, "Cannot open " + path);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        throw_errno(FailureKind::FileSystem, "Cannot examine " + path);
    }
    if (!S_ISREG(info.st_mode)) {
        if (ignore_other_types) {
            return std::nullopt;
        }
        throw Failure(FailureKind::FileSystem, path + " is not a regular file");
    }
    const std::string too_large =
        path + " is larger than " + std::to_string(max_bytes) + " bytes and was not read";
    if (static_cast<std::size_t>(info.st_size) > max_bytes) {
        throw Failure(FailureKind::FileSystem, too_large);
    }
    // The size can change while it is read: the cap holds for what is read.
    std::string content;
    read_to_end(fd.get(), path, [&](const char* data, size_t size) {
        // Checked before appending, so `content` never exceeds the cap. With a cap of 100000 and a
        // file that has grown, a first chunk of 65536 fits and a second one would make 131072, so
        // it throws.
        if (content.size() + size > max_bytes) {
            throw Failure(FailureKind::FileSystem, too_large);
        }
        content.append(data, size);
    });
    return content;
}

void write_all(int fd, const char* data, size_t size, const std::string& what) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno(FailureKind::FileSystem, "Cannot write " + what);
        }
        // write() may take less than asked: if 4 of 10 bytes went out, the next round starts 4
        // bytes further on with 6 left.
        data += n;
        size -= static_cast<size_t>(n);
    }
}

Fd open_copy_source(const std::string& src, struct stat& st) {
    Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    // `st` is filled from the open descriptor, so it describes the file that will be copied even
    // if the name is given to another one meanwhile.
    if (!in || ::fstat(in.get(), &st) != 0) {
        throw_errno(FailureKind::FileSystem, "Cannot open " + src);
    }
    if (!S_ISREG(st.st_mode)) {
        throw Failure(FailureKind::FileSystem, "Cannot copy " + src + ": not a regular file");
    }
    return in;
}

void copy_content(int in, int out, off_t size, const std::string& src, const std::string& dst) {
    while (size > 0) {
        // The null offsets make the kernel advance both file positions, which lets the fallback
        // below carry on where this loop stopped. If 60000 of 100000 bytes were copied before an
        // error, it copies the other 40000.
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
    // Runs after a complete copy too, where it finds the end at once or picks up bytes beyond
    // `size`. An error that ended the loop is not reported itself; reading and writing the rest
    // throw if they fail as well.
    read_to_end(in, src, [&](const char* data, size_t n) { write_all(out, data, n, dst); });
}

std::string parent_directory(const std::string& path) {
    return parent_of(path);
}

std::string file_name(const std::string& path) {
    // Without a slash rfind gives npos, and adding 1 wraps it to 0, so the whole path is the name.
    // A path ending in a slash gives an empty name.
    return path.substr(path.rfind('/') + 1);
}

std::string join_path(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') {
        return dir + name;
    }
    return dir + "/" + name;
}

// Only starts the writing of dirty pages and drops the result. It makes nothing durable, so a sync
// is still needed for that.
void start_write_back(int fd, int64_t offset, int64_t length) noexcept {
    (void)::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

void remove_file(const std::string& path) {
    // Removes a link itself, not its target; a file that is already gone is a failure here.
    if (::unlink(path.c_str()) != 0) {
        throw_errno(FailureKind::FileSystem, "Cannot remove " + path);
    }
}

void remove_tree_quietly(const std::string& path) noexcept {
    std::error_code ec;
    // The error code overload reports instead of throwing and the code is ignored, so part of the
    // tree may remain. Links inside are removed, not followed.
    std::filesystem::remove_all(path, ec);
}

bool is_own_regular_file(const std::string& path) {
    struct stat st {};
    // lstat makes a link fail the test even when its target is a regular file of this user.
    // Ownership is compared with the effective user.
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace velmora::platform
