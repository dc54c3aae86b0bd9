/*
 * Keeps the start of a package download on disk between runs as two files, one with the bytes and
 * one with a text state that says which object they belong to and how many of them count. A
 * download opens the pair, which either resumes or starts empty, names the object when a body
 * starts from the beginning, and then reports growth, which now and then becomes a checkpoint. It
 * ends by moving the bytes to the archive path, keeping them for the next run, or removing both
 * files. The functions share one PartialDownload, whose synced count goes into the state text and
 * therefore has to be set before the state is written. Steps that run during or after a transfer
 * hand back or log their failures, while opening and taking the file throw.
 */
#include "release/partial_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <sstream>

#include "core/log.hpp"
#include "platform/atomic_copy.hpp"
#include "platform/atomic_file.hpp"
#include "platform/disk_space.hpp"
#include "platform/failure.hpp"
#include "platform/private_dir.hpp"

namespace velmora {
namespace {

std::string partial_name(const Target& target) {
    return OWN_FILE_PREFIX + target.name + ".partial";
}

std::string state_name(const Target& target) {
    return OWN_FILE_PREFIX + target.name + ".partial-state";
}

// The state file: one "word value" line per field, read by later runs and by people.
struct PartialState {
    std::string version;
    std::string key;
    // The parser fills only the etag, size and checksum; the byte count comes from synced when the
    // download is resumed.
    platform::s3::ObjectPrefix object;
    int64_t synced = 0;
};

// Writes the format parse_state reads back. The checksum line is left out when the object has
// none, so its absence is no error on reading.
std::string state_text(const PartialDownload& partial) {
    std::string text = "version " + partial.version + "\nkey " + partial.key + "\netag " +
                       partial.prefix.etag + "\nsize " + std::to_string(partial.prefix.size) +
                       "\nsynced " + std::to_string(partial.synced) + "\n";
    if (partial.prefix.checksum) {
        text += "checksum " + partial.prefix.checksum->algorithm + " " +
                partial.prefix.checksum->value + "\n";
    }
    return text;
}

// Accepts a decimal number that fills the whole text and is at least lowest, so "12x", an empty
// text and a number too large for the type all give nullopt.
std::optional<int64_t> parse_count(const std::string& text, int64_t lowest) {
    char* end = nullptr;
    // strtoll sets errno only on failure, so an earlier error would otherwise be taken for an
    // overflow.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < lowest) {
        return std::nullopt;
    }
    return value;
}

// nullopt for a text that is no whole state.
std::optional<PartialState> parse_state(const std::string& text) {
    PartialState state;
    bool has_version = false;
    bool has_key = false;
    bool has_size = false;
    bool has_synced = false;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Without a space the whole line becomes the word and the value is empty. Lines with an
        // unknown word are skipped, and of a repeated word the last one counts.
        const size_t space = line.find(' ');
        const std::string word = line.substr(0, space);
        const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        if (word == "version") {
            state.version = value;
            has_version = true;
        } else if (word == "key") {
            state.key = value;
            has_key = true;
        } else if (word == "etag") {
            state.object.etag = value;
        } else if (word == "size") {
            // A size of -1 still parses; unusable then turns the state down because the object's
            // size is not known.
            const auto size = parse_count(value, -1);
            if (!size) {
                return std::nullopt;
            }
            state.object.size = *size;
            has_size = true;
        } else if (word == "synced") {
            const auto synced = parse_count(value, 0);
            if (!synced) {
                return std::nullopt;
            }
            state.synced = *synced;
            has_synced = true;
        } else if (word == "checksum") {
            const size_t gap = value.find(' ');
            if (gap == std::string::npos) {
                return std::nullopt;
            }
            state.object.checksum =
                platform::s3::ObjectChecksum{value.substr(0, gap), value.substr(gap + 1)};
        }
    }
    // A missing etag is not caught here but in unusable, which refuses an empty one.
    if (!has_version || !has_key || !has_size || !has_synced) {
        return std::nullopt;
    }
    return state;
}

// Why the kept bytes cannot serve the download of `key` for `version`, or "".
std::string unusable(const std::optional<PartialState>& state, const std::string& version,
                     const std::string& key, int64_t file_size) {
    if (!state) {
        return "its state is missing or unreadable";
    }
    if (state->version != version || state->key != key) {
        return "it is of version " + state->version + ", not " + version;
    }
    if (state->object.etag.empty() || state->object.size < 0) {
        return "its object is unknown";
    }
    // With 4096 bytes synced of a 9000-byte object, a file of 5000 bytes passes and one of 3000
    // does not. Extra bytes are no obstacle, since opening cuts them off.
    if (file_size < state->synced || state->synced > state->object.size) {
        return "it holds fewer bytes than its state counts, or more than its object";
    }
    if (state->synced == state->object.size) {
        return "it is whole but was not installed";
    }
    return "";
}

// Measures the open descriptor, so the size belongs to the very file that will be cut and written,
// whatever the path names by then.
int64_t file_size_of(const platform::Fd& fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        throw_errno(FailureKind::FileSystem, "Cannot examine " + path);
    }
    return st.st_size;
}

// Turns a failure into a warning, so that a problem with one file does not stop the removal of the
// other.
void remove_quietly(const std::string& dir, const std::string& name) noexcept {
    try {
        platform::remove_own_file(dir, name);
    } catch (const std::exception& failure) {
        log_warning(std::string("[Cleanup] ") + failure.what());
    }
}

// Syncs the file, then records the state: the order that keeps the file a prefix
// of the object the state names. A state that names a new object is made durable
// with its directory before any byte of that object comes; a later one, of the same
// object, need not be: whichever of them a power cut leaves counts no more bytes
// than are synced.
std::string write_state(const Target& target, const PartialDownload& partial,
                        bool new_object) noexcept {
    // Failures become text because the callers are noexcept and decide for themselves whether to
    // log or return them.
    try {
        if (::fdatasync(partial.fd.get()) != 0) {
            throw_errno(FailureKind::FileSystem, "Cannot sync " + partial.path);
        }
        platform::replace_own_file(target.local_path, state_name(target), state_text(partial),
                                   new_object);
        return "";
    } catch (const std::exception& failure) {
        return failure.what();
    }
}

}  // namespace

std::string partial_download_path(const Target& target) {
    return platform::join_path(target.local_path, partial_name(target));
}

std::string partial_state_path(const Target& target) {
    return platform::join_path(target.local_path, state_name(target));
}

PartialDownload open_partial_download(const Target& target, const std::string& version,
                                      const std::string& key) {
    const std::string& dir = target.local_path;
    // Comes before either file is touched, since both are opened through this directory.
    platform::require_private_directories({dir});
    std::optional<PartialState> state;
    const std::optional<std::string> text = platform::read_own_file(dir, state_name(target));
    if (text) {
        state = parse_state(*text);
    }
    PartialDownload partial;
    partial.path = partial_download_path(target);
    partial.version = version;
    partial.key = key;
    // Opened without O_TRUNC: the bytes of an earlier run have to survive until the state has been
    // judged.
    partial.fd = platform::open_own_entry(dir, partial_name(target), O_RDWR | O_CREAT, 0600);
    const int64_t size = file_size_of(partial.fd, partial.path);
    const std::string why = unusable(state, version, key, size);
    if (why.empty()) {
        partial.prefix = state->object;
        partial.prefix.bytes = state->synced;
        partial.synced = state->synced;
        log_info("[S3] Resuming the download of s3 key " + key + " from byte " +
                 std::to_string(partial.synced) + " of " + std::to_string(state->object.size) +
                 " kept in " + partial.path);
    } else {
        // A file that was just created, with no state beside it, is the ordinary first download
        // and is not worth a log line.
        if (text || size > 0) {
            log_info("[S3] Discarding the partial download " + partial.path + ": " + why);
        }
        // The old state goes first: a stale state never names the fresh bytes.
        platform::remove_own_file(dir, state_name(target));
    }
    // Drops bytes written after the last checkpoint, which may not have reached the disk: 5000
    // bytes with 4096 synced are cut to 4096, and the download goes on from there.
    if (size != partial.prefix.bytes && ::ftruncate(partial.fd.get(), partial.prefix.bytes) != 0) {
        throw_errno(FailureKind::FileSystem, "Cannot cut " + partial.path);
    }
    return partial;
}

std::string begin_partial_object(const Target& target, PartialDownload& partial,
                                 const platform::s3::ObjectPrefix& object) noexcept {
    try {
        const uint64_t free = platform::free_space(target.local_path).bytes;
        // A negative size counts as 0, as the cast would otherwise make it a huge unsigned number.
        // An object of 52428800 bytes needs 53477376 with the margin.
        const uint64_t need =
            static_cast<uint64_t>(std::max<int64_t>(object.size, 0)) + PARTIAL_ROOM_MARGIN_BYTES;
        if (free < need) {
            return "Not enough free space on the file system of " + target.local_path + ": " +
                   std::to_string(free) + " bytes free, the package download needs " +
                   std::to_string(need) + " with its margin";
        }
    } catch (const std::exception& failure) {
        return failure.what();
    }
    // Changed only once there is room, so a refusal for lack of space leaves the partial as it
    // was.
    partial.prefix = object;
    partial.prefix.bytes = 0;
    partial.synced = 0;
    return write_state(target, partial, true);
}

std::string checkpoint_partial_download(const Target& target, PartialDownload& partial,
                                        int64_t bytes) noexcept {
    const int64_t before = partial.synced;
    // Set first because state_text writes this field; put back on failure so that later growth is
    // still measured from the last recorded count.
    partial.synced = bytes;
    const std::string why = write_state(target, partial, false);
    if (!why.empty()) {
        partial.synced = before;
    }
    return why;
}

void note_partial_growth(const Target& target, PartialDownload& partial, int64_t size) noexcept {
    // Nothing is recorded while no object is named, or when the file has not grown past what is
    // already synced.
    if (size <= partial.synced || partial.prefix.etag.empty()) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // Compares whole steps of 32 MiB: going from 31 to 33 MiB synced crosses one (0 to 1), and the
    // next is due at 64 MiB, not at 65.
    const bool passed_step =
        size / PARTIAL_CHECKPOINT_BYTES > partial.synced / PARTIAL_CHECKPOINT_BYTES;
    // Covers slow links, where the next step may be far off: both 1 MiB of new bytes and 10
    // seconds are required, so a trickle does not cause constant syncing.
    const bool slow_and_due =
        size - partial.synced >= PARTIAL_CHECKPOINT_MIN_BYTES &&
        now - partial.synced_at >= std::chrono::seconds(PARTIAL_CHECKPOINT_SECONDS);
    if (!passed_step && !slow_and_due) {
        return;
    }
    // Set before the attempt, so a failed checkpoint restarts the 10 seconds as well.
    partial.synced_at = now;
    const std::string why = checkpoint_partial_download(target, partial, size);
    if (!why.empty() && !partial.checkpoint_failed) {
        partial.checkpoint_failed = true;
        log_warning("[S3] Could not record the partial download's progress: " + why);
    }
}

void keep_partial_download(const Target& target, PartialDownload& partial) noexcept {
    const platform::s3::ObjectPrefix& kept = partial.prefix;
    // Cuts the file to the bytes that belong to the object before recording them. With no bytes,
    // no etag or a failed cut, control falls through to the removal at the end, as it does when
    // recording fails.
    if (kept.bytes > 0 && !kept.etag.empty() && ::ftruncate(partial.fd.get(), kept.bytes) == 0) {
        std::string why = checkpoint_partial_download(target, partial, kept.bytes);
        try {
            if (why.empty()) {
                // The checkpoint replaced the state without making the directory entry durable, so
                // that is done here, as no later write follows in this run.
                platform::sync_directory(target.local_path);
            }
        } catch (const std::exception& failure) {
            why = failure.what();
        }
        if (why.empty()) {
            log_info("[S3] Kept " + std::to_string(kept.bytes) + " of " +
                     std::to_string(kept.size) + " bytes of s3 key " + partial.key + " in " +
                     partial.path + " for the next run");
            return;
        }
        log_warning("[S3] Could not keep the partial download: " + why);
    }
    remove_partial_download(target);
}

void take_partial_download(const Target& target, PartialDownload& partial,
                           const std::string& archive) {
    // Closed before the move, so that an error reported on closing stops the file from becoming
    // the archive.
    partial.fd.close_checked(partial.path);
    if (::rename(partial.path.c_str(), archive.c_str()) != 0) {
        // EXDEV means the archive lies on another file system, where rename cannot work; any other
        // error is final.
        if (errno != EXDEV) {
            throw_errno(FailureKind::FileSystem, "Cannot move " + partial.path + " to " + archive);
        }
        platform::copy_file_replacing(partial.path, archive);
        platform::remove_own_file(target.local_path, partial_name(target));
    }
    // Goes after the bytes have moved. If a run stops in between, the next open finds an empty
    // file beside a state that counts bytes and discards that state.
    platform::remove_own_file(target.local_path, state_name(target));
    platform::sync_directory(target.local_path);
}

void remove_partial_download(const Target& target) noexcept {
    // The state goes first: bytes left without a state are discarded by the next open.
    remove_quietly(target.local_path, state_name(target));
    remove_quietly(target.local_path, partial_name(target));
    try {
        platform::sync_directory(target.local_path);
    } catch (const std::exception& failure) {
        log_warning(std::string("[Cleanup] ") + failure.what());
    }
}

void remove_stale_partial_download(const Target& target, std::time_t now) noexcept {
    const std::string& dir = target.local_path;
    std::time_t newest = 0;
    bool any = false;
    // lstat looks at a link itself, not its target. The newer of the two times counts, so recent
    // writing to either file keeps both, and a single leftover file is enough to go on.
    for (const std::string& path : {partial_download_path(target), partial_state_path(target)}) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            any = true;
            newest = std::max(newest, st.st_mtime);
        }
    }
    if (!any) {
        return;
    }
    std::string why;
    try {
        const std::optional<std::string> text = platform::read_own_file(dir, state_name(target));
        // Without a readable state the age does not matter, since the bytes could not be resumed.
        // Otherwise exactly 14 days is still kept, and the logged days are rounded down.
        if (!text || !parse_state(*text)) {
            why = "its state is missing or unreadable";
        } else if (now - newest > PARTIAL_STALE_SECONDS) {
            why = "not written to for " + std::to_string((now - newest) / 86400) + " days";
        }
    } catch (const std::exception& failure) {
        // A state that cannot be read because of an error, unlike a missing or malformed one,
        // leaves both files in place.
        log_warning(std::string("[Cleanup] Leaving the partial download: ") + failure.what());
        return;
    }
    if (why.empty()) {
        return;
    }
    log_info("[Cleanup] Deleted stale partial download " + partial_download_path(target) + " (" +
             why + ")");
    remove_partial_download(target);
}

}  // namespace velmora
