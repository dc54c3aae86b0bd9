#include "release/package.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/targets.hpp"
#include "platform/archive.hpp"
#include "platform/atomic_file.hpp"
#include "platform/copy_batch.hpp"
#include "platform/failure.hpp"
#include "platform/fs.hpp"
#include "platform/growing_file.hpp"
#include "platform/s3/s3_client.hpp"

namespace velmora {
namespace {

constexpr mode_t EXECUTABLE_MODE = 0755;

// The version comes from the bucket and becomes part of a file name in the scratch
// directory; a "/" or a dot name would place the download elsewhere.
void check_version_for_file_name(const std::string& version) {
    if (version.find('/') != std::string::npos || version.find('\0') != std::string::npos ||
        version == "." || version == "..") {
        std::string shown = version;
        std::replace(shown.begin(), shown.end(), '\0', '?');
        throw Failure(FailureKind::Package, "Version text unusable in a file name: " + shown);
    }
}

std::string package_key(const std::string& s3_tarball_fmt, const std::string& version) {
    std::string key = s3_tarball_fmt;
    const auto mark = key.find("{}");
    if (mark != std::string::npos) {
        key.replace(mark, 2, version);
    }
    return key;
}

// Empties the scratch directory but for the downloaded archive.
void clear_unpacked(const std::string& scratch_dir, const std::string& archive_name) {
    for (const std::string& name : platform::list_directory(scratch_dir)) {
        if (name != archive_name) {
            platform::remove_tree_quietly(join_path(scratch_dir, name));
        }
    }
}

// Unpacks while the download streams in: a second thread reads the archive's file
// as it grows, so the network, gzip and the writes overlap. The download still
// lands whole in `archive`, and is checked whole before this returns. When the
// download started over, the unpacker may have read replaced bytes: its work is
// thrown away and the finished file unpacked again.
void download_while_unpacking(const platform::S3Client& client, const std::string& bucket,
                              const std::string& key, const std::string& archive,
                              const std::string& scratch_dir, const std::string& archive_name) {
    platform::GrowingFile growing;
    std::exception_ptr unpack_failure;
    std::thread unpacker([&] {
        try {
            platform::extract_archive_stream(
                [&](char* buffer, size_t size, std::string& why) {
                    const ssize_t n = growing.read(buffer, size);
                    why = n < 0 ? growing.error_text() : "";
                    return n;
                },
                scratch_dir);
        } catch (...) {
            unpack_failure = std::current_exception();
        }
    });
    try {
        platform::s3_download_object(
            client, bucket, key, archive,
            {[&](int fd) { growing.attach(fd); }, [&](int64_t size) { growing.grew(size); },
             log_info, log_warning});
    } catch (...) {
        growing.finish(false);
        unpacker.join();
        throw;
    }
    growing.finish(true);
    unpacker.join();
    if (growing.restarted()) {
        clear_unpacked(scratch_dir, archive_name);
        platform::extract_archive(archive, scratch_dir);
    } else if (unpack_failure) {
        std::rethrow_exception(unpack_failure);
    }
}

// A link among the entries may lead to another entry, whose copy must then not drop it.
bool has_top_level_link(const std::string& scratch_dir) {
    for (const std::string& name : platform::list_directory(scratch_dir)) {
        std::error_code ec;
        if (std::filesystem::is_symlink(join_path(scratch_dir, name), ec)) {
            return true;
        }
    }
    return false;
}

// A killed run may have left temporary copies in the install directory; only this
// run (holding the target's run lock) copies into it now. Only regular files of this
// user with a temporary copy's name go: never an operator's file, link or directory.
void remove_leftover_copies(const std::string& local_path) {
    for (const std::string& entry : platform::list_directory(local_path)) {
        const std::string path = join_path(local_path, entry);
        if (platform::is_temporary_copy_name(entry) && platform::is_own_regular_file(path)) {
            platform::remove_file(path);
            log_info("[Unpack] Removed leftover temporary file " + path);
        }
    }
}

// The install log and the failure reports live in the install directory: a package
// file of such a name would take the place of the live log or of a report.
void refuse_log_names(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        const bool report = name.rfind("install_error-", 0) == 0 && name.size() >= 18 &&
                            name.compare(name.size() - 4, 4, ".log") == 0;
        if (name == "install.log" || report) {
            throw Failure(
                FailureKind::Archive,
                "Package member " + name + " would replace the installer's own log or report");
        }
    }
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Copies `names` from the scratch directory in listing order (a directory entry
// stops the copy there, keeping earlier ones), except the version file: it tells
// later runs that the install is complete, so it comes last, once the executable
// (the file named after the target) is executable. The package's executable has
// its mode 0755 before it takes its name; an older one left in place is made
// executable before the version file comes. Each file is replaced whole, but a run
// can stop between two.
void copy_package_files(const std::string& scratch_dir, const std::vector<std::string>& names,
                        const Target& target, bool drop_sources) {
    const std::string& local_path = target.local_path;
    const std::string& executable_file = target.name;
    const std::string version_file = executable_file + ".version";
    const auto copy = [&](const std::vector<std::string>& batch) {
        std::vector<platform::CopyJob> copies;
        for (const std::string& name : batch) {
            // The scratch files go with the scratch directory anyway; dropping each
            // once copied keeps its pages from being written to disk with the copies.
            copies.push_back(
                {join_path(scratch_dir, name), join_path(local_path, name), drop_sources,
                 name == executable_file ? std::optional<mode_t>(EXECUTABLE_MODE) : std::nullopt});
        }
        platform::copy_files_synced_once(copies, [&](size_t i) {
            log_info("[Unpack] Copied " + batch[i] + " to " + copies[i].dst);
        });
    };
    std::vector<std::string> first;
    std::copy_if(names.begin(), names.end(), std::back_inserter(first),
                 [&](const std::string& name) { return name != version_file; });
    copy(first);
    const std::string executable = join_path(local_path, executable_file);
    if (!contains(names, executable_file) && platform::path_exists(executable)) {
        platform::set_mode(executable, EXECUTABLE_MODE);
    }
    if (first.size() < names.size()) {
        copy({version_file});
    }
}

// Lays the unpacked files of `scratch_dir` into the target's install directory and
// makes the target's executable executable.
void install_unpacked(const std::string& scratch_dir, const Target& target, bool drop_sources) {
    const std::vector<std::string> names = platform::list_directory(scratch_dir);
    refuse_log_names(names);
    platform::create_directories(target.local_path);
    remove_leftover_copies(target.local_path);
    copy_package_files(scratch_dir, names, target, drop_sources);
    const std::string executable = join_path(target.local_path, target.name);
    if (platform::path_exists(executable)) {
        log_info("[Unpack] Set executable permission on " + executable);
    }
}

}  // namespace

void download_and_unpack_tarball(const std::string& s3_bucket, const Target& target,
                                 const std::string& version) {
    check_version_for_file_name(version);
    download_and_unpack_tarball(s3_bucket, target, version, platform::run_s3_client());
}

void download_and_unpack_tarball(const std::string& s3_bucket, const Target& target,
                                 const std::string& version, const platform::S3Client& client) {
    check_version_for_file_name(version);
    const std::string key = package_key(target.s3_tarball_fmt, version);
    log_info("[S3] Downloading tarball s3://" + s3_bucket + "/" + key);
    const platform::ScratchDir scratch(platform::temporary_prefix(target.name) + "package.");
    // Absolute: the copies name their sources by it, whatever TMPDIR says.
    const std::string scratch_dir = std::filesystem::absolute(scratch.path()).string();
    const std::string archive_name = "package-" + version + ".tar.gz";
    download_while_unpacking(client, s3_bucket, key, join_path(scratch_dir, archive_name),
                             scratch_dir, archive_name);
    log_info("[Unpack] Unpacked tarball to " + scratch.path());
    install_unpacked(scratch_dir, target, !has_top_level_link(scratch_dir));
}

void unpack_and_copy_package(const std::string& archive_path, const std::string& scratch_dir,
                             const Target& target) {
    platform::extract_archive(archive_path, scratch_dir);
    log_info("[Unpack] Unpacked tarball to " + scratch_dir);
    install_unpacked(scratch_dir, target, false);
}

}  // namespace velmora
