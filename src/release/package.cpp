#include "release/package.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "core/targets.hpp"
#include "platform/archive.hpp"
#include "platform/atomic_copy.hpp"
#include "platform/atomic_file.hpp"
#include "platform/copy_batch.hpp"
#include "platform/disk_space.hpp"
#include "platform/failure.hpp"
#include "platform/fs.hpp"
#include "platform/private_dir.hpp"
#include "platform/s3/s3_client.hpp"
#include "platform/s3/s3_unpacking_download.hpp"
#include "platform/temporary_files.hpp"
#include "release/install_record.hpp"
#include "release/partial_download.hpp"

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

// "install_error-" + "%Y-%m-%d_%H-%M-%S" + ".log": the name of a failure report.
bool is_report_name(const std::string& name) {
    static constexpr std::string_view FORM = "install_error-0000-00-00_00-00-00.log";
    if (name.size() != FORM.size()) {
        return false;
    }
    for (size_t i = 0; i < FORM.size(); ++i) {
        const bool digit = FORM[i] == '0';
        if (digit ? !std::isdigit(static_cast<unsigned char>(name[i])) : name[i] != FORM[i]) {
            return false;
        }
    }
    return true;
}

// The install directory holds the installer's own files beside the package's: the
// install log, the failure reports, the run's lock and install record, the
// temporary copies and the downloaded archive. A member of such a name would take
// the place of one of them; the unpack refuses it before writing it.
void refuse_own_name(const std::string& name, const std::string& archive_name) {
    const bool own = name == "install.log" || is_report_name(name) || name == archive_name ||
                     name.rfind(OWN_FILE_PREFIX, 0) == 0 ||
                     name.find(platform::TEMP_MARKER) != std::string::npos;
    if (own) {
        throw Failure(FailureKind::Archive, "Package member " + name +
                                                " would take the name of one of the installer's "
                                                "own files in the install directory");
    }
}

platform::MemberCheck refusing_own_names(const std::string& archive_name) {
    return [archive_name](const std::string& top) { refuse_own_name(top, archive_name); };
}

// Unpacks while the download streams in. The download lands in the target's
// partial download (partial_download.hpp), which a failed download leaves for the
// next run to resume; once whole and checked it becomes the archive.
void download_package(const platform::s3::S3Client& client, const std::string& bucket,
                      const std::string& key, const Target& target, const std::string& version,
                      const std::string& scratch_dir, const std::string& archive_name) {
    PartialDownload partial = open_partial_download(target, version, key);
    platform::s3::UnpackingWatch watch;
    watch.download.grew = [&](int64_t size) { note_partial_growth(target, partial, size); };
    watch.download.notice = log_info;
    watch.download.warning = log_warning;
    watch.download.starting_over = [&](const platform::s3::ObjectPrefix& object) {
        return begin_partial_object(target, partial, object);
    };
    watch.failed = [&] { keep_partial_download(target, partial); };
    watch.finished = [&](const std::string& archive) {
        take_partial_download(target, partial, archive);
    };
    platform::s3::download_while_unpacking(
        client, bucket, key, partial.fd.get(), partial.path, partial.prefix,
        {scratch_dir, archive_name, refusing_own_names(archive_name)}, watch);
}

// What the top of the unpacked package holds, read without keeping its listing: a
// package may hold tens of thousands of files.
struct PackageTop {
    size_t count = 0;
    uint64_t bytes = 0;  // of the files, each rounded up to whole blocks
    // A link among the entries may lead to another entry, whose copy must then not
    // drop it.
    bool has_link = false;
    // Every entry a regular file with no other name: the directory holding them can
    // become the staging directory as it is.
    bool only_lone_files = true;
};

// Sizes count in blocks of this many bytes, the common size (the install directory
// may not exist yet while the package is surveyed).
constexpr uint64_t SURVEY_BLOCK_SIZE = 4096;

PackageTop survey_package(const std::string& scratch_dir) {
    PackageTop top;
    platform::DirectoryReader reader(scratch_dir);
    while (const std::optional<std::string> name = reader.next()) {
        ++top.count;
        std::optional<struct stat> st = platform::link_status(*name, reader.fd());
        if (st && S_ISLNK(st->st_mode)) {
            // Copied as the file it leads to (inside the scratch directory).
            top.has_link = true;
            st = platform::file_status(*name, reader.fd());
        }
        if (!st || !S_ISREG(st->st_mode) || st->st_nlink != 1) {
            top.only_lone_files = false;
        }
        if (st && S_ISREG(st->st_mode)) {
            top.bytes +=
                platform::bytes_in_blocks(static_cast<uint64_t>(st->st_size), SURVEY_BLOCK_SIZE);
        }
    }
    return top;
}

// How the staged files reach the disk: one syncfs of each file system. The other
// barrier is kept for the side-by-side measurement docs/PERFORMANCE.md still lacks.
constexpr platform::Barrier STAGING_BARRIER = platform::Barrier::file_system;

// Phase one of the install: stages every file of the scratch directory beside the
// install directory, the executable (the file named after the target) with mode
// 0755, and the copies that go outside it (`outside`, from the staged file or else
// the one already installed). An adopted staging directory is the scratch directory
// itself, its files staged where they lie. A failure here changes nothing the device
// had: the staged files are removed with `stage`, `outside_staged` with their owner.
void stage_package(const std::string& scratch_dir, const Target& target, bool drop_sources,
                   const std::vector<platform::OutsideCopy>& outside,
                   platform::StagingDirectory& stage,
                   std::vector<platform::AtomicFile>& outside_staged) {
    const auto mode_of = [&](const std::string& name) {
        return name == target.name ? std::optional<mode_t>(EXECUTABLE_MODE) : std::nullopt;
    };
    if (stage.adopted()) {
        stage.keep_all();
        stage.set_staged_mode(target.name, EXECUTABLE_MODE);
    } else {
        // The scratch files go with the scratch directory anyway: each is dropped once
        // copied so that its pages are not written back.
        platform::DirectoryReader reader(scratch_dir);
        while (const std::optional<std::string> name = reader.next()) {
            stage.stage(platform::join_path(scratch_dir, *name), *name, drop_sources,
                        mode_of(*name));
        }
    }
    const platform::Flush flush = STAGING_BARRIER == platform::Barrier::each_file
                                      ? platform::Flush::now
                                      : platform::Flush::later;
    for (const platform::OutsideCopy& copy : outside) {
        std::string src = stage.staged(copy.name);
        if (!platform::path_exists(src)) {
            src = platform::join_path(target.local_path, copy.name);
        }
        if (platform::path_exists(src)) {
            outside_staged.push_back(
                platform::write_temporary_copy(src, copy.destination, flush, copy.mode));
        }
    }
}

// Phase two: every staged file takes its name, the package's in the staging
// directory's order, then the outside copies; once these renames are durable the
// version file comes last. It tells later runs that the install is complete, so it
// comes only once the executable is executable: an older one left in place is
// made executable before it.
void put_package_in_place(const platform::StagingDirectory& stage, const Target& target,
                          std::vector<platform::AtomicFile>& outside_staged) {
    const std::string& local_path = target.local_path;
    const std::string version_file = target.name + ".version";
    const auto put = [&](const std::string& name) {
        stage.put_in_place(name);
        log_info("[Unpack] Copied " + name + " to " + platform::join_path(local_path, name));
    };
    bool has_version_file = false;
    bool has_executable = false;
    platform::DirectoryReader reader(stage.path());
    while (const std::optional<std::string> name = reader.next()) {
        if (*name == version_file) {
            has_version_file = true;
        } else {
            has_executable = has_executable || *name == target.name;
            put(*name);
        }
    }
    const std::string executable = platform::join_path(local_path, target.name);
    if (!has_executable && platform::path_exists(executable)) {
        platform::set_mode_no_follow(executable, EXECUTABLE_MODE);
    }
    std::set<std::string> dirs = {local_path};
    for (platform::AtomicFile& copy : outside_staged) {
        copy.commit();
        dirs.insert(platform::parent_directory(copy.destination()));
    }
    // A rename out of the staging directory is durable once both directories are.
    for (const std::string& dir : dirs) {
        platform::sync_directory(dir);
    }
    platform::sync_directory(stage.path());
    if (has_version_file) {
        put(version_file);
        platform::sync_directory(local_path);
        platform::sync_directory(stage.path());
    }
}

// Room the copies take on top of the package's own size: the install log grows,
// temporary copies and directory blocks come and go, and others may write there too.
constexpr uint64_t ROOM_MARGIN_BYTES = 1 << 20;
constexpr uint64_t ROOM_MARGIN_FILES = 16;

// The install directory's file system must hold the whole package, with a margin
// (ROOM_MARGIN_* and a tenth more), before the first copy goes in: a package that
// does not fit would leave a mix of old and new files on a full disk. Files that
// move from a scratch directory on the same file system take no more room.
void require_room(const std::string& local_path, const platform::FreeSpace& room,
                  const PackageTop& top, bool moved_in_place) {
    const uint64_t bytes = moved_in_place ? 0 : top.bytes;
    const uint64_t files = moved_in_place ? 0 : top.count;
    const uint64_t need_bytes = bytes + bytes / 10 + ROOM_MARGIN_BYTES;
    const uint64_t need_files = files + files / 10 + ROOM_MARGIN_FILES;
    if (room.bytes < need_bytes) {
        throw Failure(FailureKind::FileSystem, "Not enough free space on the file system of " +
                                                   local_path + ": " + std::to_string(room.bytes) +
                                                   " bytes free, the package needs " +
                                                   std::to_string(need_bytes) + " with its margin");
    }
    if (room.files && *room.files < need_files) {
        throw Failure(FailureKind::FileSystem, "Not enough free inodes on the file system of " +
                                                   local_path + ": " + std::to_string(*room.files) +
                                                   " free, the package needs " +
                                                   std::to_string(need_files) + " with its margin");
    }
}

// Lays the unpacked files of `scratch_dir` (the package of `version`) into the
// target's install directory, and `outside` where they go, in two phases (see
// stage_package and put_package_in_place), and makes the target's executable
// executable. The install record covers the install directory from before its
// first file changes until every file, the version file last, is in place. A
// `spare` scratch directory (`scratch_dir` itself, not needed afterwards) becomes
// the staging directory when it can (on the install directory's file system, only
// files of one name each); else its files are copied and dropped one by one.
void install_unpacked(const std::string& scratch_dir, const Target& target,
                      const std::string& version, platform::ScratchDir* spare,
                      const std::vector<platform::OutsideCopy>& outside) {
    const PackageTop top = survey_package(scratch_dir);
    const bool drop_sources = spare != nullptr && !top.has_link;
    platform::create_directories(target.local_path);
    const platform::FreeSpace room = platform::free_space(target.local_path);
    const bool movable = drop_sources && top.only_lone_files &&
                         platform::free_space(scratch_dir).device == room.device;
    require_room(target.local_path, room, top, movable);
    std::optional<platform::StagingDirectory> stage;
    if (movable) {
        stage.emplace(target.local_path, target.name, *spare);
    } else {
        stage.emplace(target.local_path, target.name);
    }
    // Watched before the first copy is written there, so the barrier reports its errors.
    std::vector<platform::WatchedFileSystem> outside_file_systems;
    for (const platform::OutsideCopy& copy : outside) {
        outside_file_systems.emplace_back(platform::parent_directory(copy.destination));
    }
    std::vector<platform::AtomicFile> outside_staged;
    stage_package(scratch_dir, target, drop_sources, outside, *stage, outside_staged);
    stage->make_durable(STAGING_BARRIER);
    if (STAGING_BARRIER == platform::Barrier::file_system && !outside_staged.empty()) {
        for (const platform::WatchedFileSystem& file_system : outside_file_systems) {
            file_system.sync();
        }
    }
    record_install_stage(target, InstallStage::files, version);
    put_package_in_place(*stage, target, outside_staged);
    record_install_stage(target, InstallStage::activation, version);
    const std::string executable = platform::join_path(target.local_path, target.name);
    if (platform::path_exists(executable)) {
        log_info("[Unpack] Set executable permission on " + executable);
    }
}

}  // namespace

void download_and_unpack_tarball(const std::string& s3_bucket, const Target& target,
                                 const std::string& version,
                                 const std::vector<platform::OutsideCopy>& outside) {
    check_version_for_file_name(version);
    download_and_unpack_tarball(s3_bucket, target, version, platform::s3::run_s3_client(), outside);
}

void download_and_unpack_tarball(const std::string& s3_bucket, const Target& target,
                                 const std::string& version, const platform::s3::S3Client& client,
                                 const std::vector<platform::OutsideCopy>& outside) {
    check_version_for_file_name(version);
    const std::string key = package_key(target.s3_tarball_fmt, version);
    log_info("[S3] Downloading tarball s3://" + s3_bucket + "/" + key);
    platform::ScratchDir scratch(platform::temporary_prefix(target.name) + "package.");
    // Absolute: the copies name their sources by it, whatever TMPDIR says.
    const std::string scratch_dir = std::filesystem::absolute(scratch.path()).string();
    const std::string archive_name = "package-" + version + ".tar.gz";
    download_package(client, s3_bucket, key, target, version, scratch_dir, archive_name);
    log_info("[Unpack] Unpacked tarball to " + scratch.path());
    install_unpacked(scratch_dir, target, version, &scratch, outside);
}

void unpack_and_copy_package(const std::string& archive_path, const std::string& scratch_dir,
                             const Target& target, const std::string& version,
                             const std::vector<platform::OutsideCopy>& outside) {
    const std::string archive_name = platform::file_name(archive_path);
    platform::extract_archive(archive_path, scratch_dir, platform::GzipPath::fastest,
                              refusing_own_names(archive_name));
    log_info("[Unpack] Unpacked tarball to " + scratch_dir);
    install_unpacked(scratch_dir, target, version, nullptr, outside);
}

}  // namespace velmora
