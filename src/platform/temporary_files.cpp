/*
 * Names, creates, moves and clears away temporary files and directories. TempFile and ScratchDir
 * create their path through create_registered, and the TempPath base removes and unregisters it on
 * destruction. temporary_prefix and temporary_copy_stem put TEMP_MARKER into names, by which the
 * two remove_leftover functions recognise what was left behind. Both skip paths on this process's
 * cleanup list, since those are still in use.
 */
#include "platform/temporary_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>

#include "platform/cleanup.hpp"
#include "platform/failure.hpp"
#include "platform/fs.hpp"

namespace velmora::platform {
namespace {

// Equals the six X that mkostemp and mkdtemp replace. The length limit, the name check and the
// generator all count on it.
constexpr size_t RANDOM_PART = 6;

std::string marker_tail() {
    return std::string(".") + TEMP_MARKER + ".";
}

using DirHandle = std::unique_ptr<DIR, DirCloser>;

}  // namespace

std::string temp_directory() {
    // The error_code form reports a bad temporary directory without throwing, and "/tmp" takes its
    // place.
    std::error_code ec;
    std::string dir = std::filesystem::temp_directory_path(ec).string();
    if (ec || dir.empty()) {
        dir = "/tmp";
    }
    // Callers append "/" and a name, so trailing slashes go; a lone "/" stays.
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }
    return dir;
}

std::string temporary_prefix(const std::string& owner) {
    return std::string(TEMP_MARKER) + "." + owner + ".";
}

// A long name is cut so that the whole stays a valid file name.
std::string temporary_copy_stem(const std::string& name) {
    // What NAME_MAX leaves after the leading dot, the marker tail and the random part. With 255, a
    // tail of 10 characters leaves 238 for the name.
    const size_t room = NAME_MAX - 1 - marker_tail().size() - RANDOM_PART;
    return "." + name.substr(0, room) + marker_tail();
}

std::string random_name_part() {
    static constexpr char LETTERS[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // One generator per thread, so concurrent calls need no lock.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    // sizeof counts the closing zero: 63 for 62 characters, which makes 61 the last valid index.
    std::uniform_int_distribution<size_t> pick(0, sizeof LETTERS - 2);
    std::string part(RANDOM_PART, ' ');
    for (char& c : part) {
        c = LETTERS[pick(generator)];
    }
    return part;
}

bool is_temporary_copy_name(const std::string& name) {
    const std::string tail = marker_tail();
    // The shortest match is a dot, one character of a name, the tail and the random part. The size
    // is tested first because the subtraction in the comparison would wrap for a shorter name.
    if (name.size() < 2 + tail.size() + RANDOM_PART || name[0] != '.' ||
        name.compare(name.size() - RANDOM_PART - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    // The parameter is an unsigned char because isalnum is undefined for negative values.
    return std::all_of(name.end() - RANDOM_PART, name.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
}

std::vector<std::string> remove_leftover_temporaries(const std::string& dir,
                                                     const std::string& owner) {
    const std::string prefix = temporary_prefix(owner);
    std::vector<std::string> removed;
    DirHandle listing(::opendir(dir.c_str()));
    // A directory that cannot be opened counts as having no leftovers.
    if (!listing) {
        return removed;
    }
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string name = entry->d_name;
        const std::string path = dir + "/" + name;
        struct stat st {};
        // A temporary file beside one of the run's own files carries its name.
        const bool own = name.rfind(prefix, 0) == 0 ||
                         (name.rfind("." + prefix, 0) == 0 && is_temporary_copy_name(name));
        // lstat looks at the entry itself, so a symbolic link is skipped and not followed. What
        // remains must be a file or directory of the effective user that this process has not
        // registered.
        if (!own || ::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid() ||
            !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) || is_registered_cleanup_path(path)) {
            continue;
        }
        remove_tree_quietly(path);
        removed.push_back(path);
    }
    return removed;
}

std::vector<std::string> remove_leftover_copies(const std::string& dir,
                                                const std::optional<std::string>& dst_name) {
    // Without a destination name, temporary copies of any file in `dir` qualify.
    const std::optional<std::string> stem =
        dst_name ? std::optional<std::string>(temporary_copy_stem(*dst_name)) : std::nullopt;
    // An empty `dir` gets no slash, which would turn the names into paths under the root.
    const std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    std::vector<std::string> removed;
    DirectoryReader reader(dir);
    while (const std::optional<std::string> name = reader.next()) {
        const std::string path = prefix + *name;
        // The length is compared as well, so a longer name that merely begins with the stem does
        // not match.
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

TempPath::~TempPath() {
    // Removal comes before unregistering, so the path stays on the cleanup list for as long as it
    // may exist.
    remove_tree_quietly(path_);
    unregister_cleanup_path(path_);
}

bool TempPath::rename_into(const std::string& parent, const std::string& prefix) {
    const std::optional<std::string> moved =
        move_registered(path_, [&]() -> std::optional<std::string> {
            // RENAME_NOREPLACE makes a taken name fail with EEXIST, which is worth another random
            // part, up to 100 times. Other errors, such as a target on another file system, would
            // recur and end the attempt at once.
            for (int attempt = 0; attempt < 100; ++attempt) {
                std::string target = parent + "/" + prefix + random_name_part();
                if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(),
                                RENAME_NOREPLACE) == 0) {
                    return target;
                }
                if (errno != EEXIST) {
                    return std::nullopt;
                }
            }
            return std::nullopt;
        });
    // path_ follows the move only on success; otherwise the destructor still removes the old path.
    if (moved) {
        path_ = *moved;
    }
    return moved.has_value();
}

TempFile::TempFile(const std::string& prefix)
    : TempPath(create_registered([&] {
          // mkostemp fills in the X characters in place, so `pattern` holds the real path when it
          // is returned.
          std::string pattern = temp_directory() + "/" + prefix + "XXXXXX";
          const Fd fd(::mkostemp(pattern.data(), O_CLOEXEC));
          if (!fd) {
              throw_errno(FailureKind::FileSystem,
                          "Cannot create a temporary file in " + temp_directory());
          }
          return pattern;
      })) {}

ScratchDir::ScratchDir(const std::string& prefix) : ScratchDir(prefix, temp_directory()) {}

ScratchDir::ScratchDir(const std::string& prefix, const std::string& parent)
    : TempPath(create_registered([&] {
          std::string pattern = parent + "/" + prefix + "XXXXXX";
          if (::mkdtemp(pattern.data()) == nullptr) {
              throw_errno(FailureKind::FileSystem,
                          "Cannot create a scratch directory in " + parent);
          }
          return pattern;
      })),
      fd_(::open(path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
    // The TempPath base is already built here, so throwing still runs its destructor, which
    // removes the new directory.
    if (!fd_) {
        throw_errno(FailureKind::FileSystem, "Cannot open the scratch directory " + path());
    }
}

}  // namespace velmora::platform
