#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <random>
#include <utility>

#include "platform/cleanup.hpp"
#include "platform/failure.hpp"

namespace velmora::platform {
namespace {

constexpr size_t RANDOM_PART = 6;
constexpr int MAX_NAME_TRIES = 100;

std::string marker_tail() {
    return std::string(".") + TEMP_MARKER + ".";
}

// "." + name + "." + TEMP_MARKER + "." without the random part; a long name is cut so
// that the whole stays a valid file name.
std::string temporary_stem(const std::string& name) {
    const size_t room = NAME_MAX - 1 - marker_tail().size() - RANDOM_PART;
    return "." + name.substr(0, room) + marker_tail();
}

std::string random_part() {
    static constexpr char LETTERS[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<size_t> pick(0, sizeof LETTERS - 2);
    std::string part(RANDOM_PART, ' ');
    for (char& c : part) {
        c = LETTERS[pick(generator)];
    }
    return part;
}

}  // namespace

bool is_temporary_copy_name(const std::string& name) {
    const std::string tail = marker_tail();
    if (name.size() < 2 + tail.size() + RANDOM_PART || name[0] != '.' ||
        name.compare(name.size() - RANDOM_PART - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    return std::all_of(name.end() - RANDOM_PART, name.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
}

std::vector<std::string> remove_leftover_copies(const std::string& dir,
                                                const std::optional<std::string>& dst_name) {
    const std::optional<std::string> stem =
        dst_name ? std::optional<std::string>(temporary_stem(*dst_name)) : std::nullopt;
    const std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    std::vector<std::string> removed;
    DirectoryReader reader(dir);
    while (const std::optional<std::string> name = reader.next()) {
        const std::string path = prefix + *name;
        const bool for_dst =
            !stem || (name->size() == stem->size() + RANDOM_PART && name->rfind(*stem, 0) == 0);
        if (for_dst && is_temporary_copy_name(*name) && is_own_regular_file(path) &&
            !is_registered_cleanup_path(path)) {
            remove_file(path);
            removed.push_back(path);
        }
    }
    return removed;
}

void sync_directory(const std::string& dir) {
    const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) {
        sync_directory(fd, dir);
    }
}

void sync_directory(const Fd& dir, const std::string& path) {
    // EINVAL: a file system that cannot sync a directory, and needs none.
    if (::fsync(dir.get()) != 0 && errno != EINVAL) {
        throw_errno(FailureKind::FileSystem, "Cannot sync directory " + path);
    }
}

AtomicFile::AtomicFile(const std::string& dst, mode_t create_mode, AtomicFileWords words)
    : dst_(dst), words_(std::move(words)) {
    make_temporary([&](const std::string& path) {
        fd_ = Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, create_mode));
        return static_cast<bool>(fd_);
    });
}

namespace {
// Why link_existing gave up, out of make_temporary.
struct CannotLink {};
}  // namespace

std::optional<AtomicFile> AtomicFile::link_existing(const std::string& src,
                                                    const std::string& dst) {
    AtomicFile file;
    file.dst_ = dst;
    try {
        file.make_temporary([&](const std::string& path) {
            if (::link(src.c_str(), path.c_str()) == 0) {
                return true;
            }
            if (errno == EXDEV || errno == EPERM || errno == EMLINK || errno == ENOTSUP) {
                throw CannotLink{};
            }
            return false;
        });
    } catch (const CannotLink&) {
        return std::nullopt;
    }
    file.fd_ = Fd(::open(file.path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file.fd_) {
        throw_errno(file.words_.kind, "Cannot open " + file.path_);
    }
    return file;
}

void AtomicFile::make_temporary(const std::function<bool(const std::string&)>& make) {
    const std::string stem = parent_directory(dst_) + "/" + temporary_stem(file_name(dst_));
    path_ = create_registered([&] {
        for (int i = 0; i < MAX_NAME_TRIES; ++i) {
            const std::string path = stem + random_part();
            if (make(path)) {
                return path;
            }
            if (errno != EEXIST) {
                break;
            }
        }
        // The default texts are made only when needed: a batch holds many files.
        throw_errno(words_.kind, words_.create.empty()
                                     ? "Cannot create a temporary file for " + dst_
                                     : words_.create);
    });
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : dst_(std::move(other.dst_)),
      path_(std::exchange(other.path_, std::string())),
      fd_(std::move(other.fd_)),
      words_(std::move(other.words_)) {}

AtomicFile::~AtomicFile() {
    if (!path_.empty()) {
        // Removed before it leaves the register: a stop signal in between finds
        // nothing to remove rather than missing a file.
        ::unlink(path_.c_str());
        unregister_cleanup_path(path_);
    }
}

void AtomicFile::set_mode(mode_t mode) {
    if (::fchmod(fd_.get(), mode) != 0) {
        throw_errno(FailureKind::FileSystem, "Cannot set mode of " + dst_);
    }
}

void AtomicFile::set_times(const struct timespec times[2]) {
    if (::futimens(fd_.get(), times) != 0) {
        throw_errno(FailureKind::FileSystem, "Cannot set times of " + dst_);
    }
}

void AtomicFile::sync() {
    if (::fsync(fd_.get()) != 0) {
        throw_errno(FailureKind::FileSystem, "Cannot sync " + dst_);
    }
}

void AtomicFile::start_write_back() noexcept {
    // A hint only: whoever commits syncs first.
    platform::start_write_back(fd_.get(), 0, 0);
}

void AtomicFile::close() {
    fd_.close_checked(dst_);
}

void AtomicFile::commit() {
    fd_.close_checked(dst_);
    if (::rename(path_.c_str(), dst_.c_str()) != 0) {
        throw_errno(words_.kind, words_.commit.empty() ? "Cannot replace " + dst_ : words_.commit);
    }
    unregister_cleanup_path(path_);
    path_.clear();
}

}  // namespace velmora::platform
