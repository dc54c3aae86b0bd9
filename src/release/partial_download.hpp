#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "core/targets.hpp"
#include "platform/fs.hpp"
#include "platform/s3/s3_client.hpp"

namespace velmora {

// A target's package download kept from one run to the next in its install
// directory, so that a device on a poor link gets a large package over several runs:
// OWN_FILE_PREFIX + target + ".partial" holds the first bytes of the package object,
// and OWN_FILE_PREFIX + target + ".partial-state" names the version, the key, the
// object (ETag, size, checksum) and how many bytes of the partial file are synced.
// Both are files of the running user, opened through the private install
// directory without following links (private_dir.hpp).
//
// The partial file only ever holds a prefix of the object its state names: when a
// new object's body starts, the file is emptied and synced before the state names
// that object; the state's synced count grows only after the file's bytes are
// synced. A power cut or a kill thus leaves at most synced bytes that count.
struct PartialDownload {
    platform::Fd fd;
    std::string path;
    std::string version;
    std::string key;
    platform::s3::ObjectPrefix prefix;  // what the file holds, as the next request counts it
    int64_t synced = 0;                 // bytes of the file known to be on the disk
    std::chrono::steady_clock::time_point synced_at = std::chrono::steady_clock::now();
    bool checkpoint_failed = false;
};

std::string partial_download_path(const Target& target);
std::string partial_state_path(const Target& target);

// Opens the partial download of `key` for `version` (the install directory
// created when missing), the file created empty when there is none: a partial of another version or
// key, without a readable state, longer than its object or already whole is removed first (logged),
// and the file is cut to the bytes its state counts as synced. Throws Failure ("FileSystem") when
// the install directory is not private or either file is a link, not a regular file or another
// account's.
PartialDownload open_partial_download(const Target& target, const std::string& version,
                                      const std::string& key);

// The object whose body now starts the (emptied) file over: syncs the empty file,
// then records the object with no synced bytes. Returns why it cannot, or "": also
// when the install directory's file system has no room for the object and
// PARTIAL_ROOM_MARGIN_BYTES, so that a download never fills the disk it lands on.
inline constexpr int64_t PARTIAL_ROOM_MARGIN_BYTES = 1 << 20;
std::string begin_partial_object(const Target& target, PartialDownload& partial,
                                 const platform::s3::ObjectPrefix& object) noexcept;

// Syncs the file's first `bytes` bytes, then records them as synced. Returns why
// it cannot, or "" (the record then still counts fewer bytes, which is safe).
std::string checkpoint_partial_download(const Target& target, PartialDownload& partial,
                                        int64_t bytes) noexcept;

// Told each size the file reaches: checkpoints (as above) when it passes a multiple
// of PARTIAL_CHECKPOINT_BYTES, or holds PARTIAL_CHECKPOINT_MIN_BYTES more than synced
// PARTIAL_CHECKPOINT_SECONDS after the last checkpoint; a kill or a power cut then
// loses little of a slow download. A failed checkpoint is logged once. Never fails.
inline constexpr int64_t PARTIAL_CHECKPOINT_BYTES = 32 << 20;
inline constexpr int64_t PARTIAL_CHECKPOINT_MIN_BYTES = 1 << 20;
inline constexpr int PARTIAL_CHECKPOINT_SECONDS = 10;
void note_partial_growth(const Target& target, PartialDownload& partial, int64_t size) noexcept;

// After a failed download: keeps what the file holds of the object (`partial.prefix`)
// for the next run, or removes the partial when it holds nothing to build on.
// Logs either. Never fails.
void keep_partial_download(const Target& target, PartialDownload& partial) noexcept;

// The download is whole and checked: moves the partial file to `archive` (renamed
// on the same file system, else copied and removed) and removes its state.
void take_partial_download(const Target& target, PartialDownload& partial,
                           const std::string& archive);

// Removes the target's partial download and its state (a link or another account's
// file is left, with a warning). Never fails.
void remove_partial_download(const Target& target) noexcept;

// A partial download not written to for this long is stale (see is_partial_stale).
inline constexpr int64_t PARTIAL_STALE_SECONDS = 14 * 24 * 3600;

// Removes the target's partial download when it is stale: its state is missing or
// unreadable, or neither file was written to for PARTIAL_STALE_SECONDS (`now`
// against their modification times). Logs what it removes. Never fails.
void remove_stale_partial_download(const Target& target, std::time_t now) noexcept;

}  // namespace velmora
