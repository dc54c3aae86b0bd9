/*
 * Fetches the latest version text of a target from S3, reads the local one from a file, and
 * decides from the two whether the target is up to date. Both readers trim the text, log it and
 * set it as a journal field before returning it. The caller then passes both texts, with the
 * install record if there is one, to is_up_to_date, which asks are_package_files_in_place how far
 * the recorded install got. The S3 text must be printable ASCII, while the local file need only be
 * valid UTF-8.
 */
#include "release/versions.hpp"

#include <fcntl.h>

#include <cerrno>

#include "core/log.hpp"
#include "core/targets.hpp"
#include "platform/failure.hpp"
#include "platform/fs.hpp"
#include "platform/outside_text.hpp"
#include "platform/private_dir.hpp"
#include "platform/temporary_files.hpp"
#include "platform/text.hpp"
#include "release/install_record.hpp"

namespace velmora {
namespace {

// Letters, digits, punctuation and the space: what a version text is made of. A
// space (trimmed from both ends) forges nothing and may stand inside a version.
bool is_printable_ascii(const std::string& text) {
    for (const char c : text) {
        // A byte of 0x80 or more is refused however the platform signs char: as a negative value
        // it is below 0x20, as a positive one above 0x7E. Tab, newline and 0x7F are refused as
        // well.
        if (c < 0x20 || c > 0x7E) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Walks the text one sequence at a time: the lead byte sets the length and the range of the second
// byte, and `i` moves by whole sequences only. An empty text is valid.
bool is_valid_utf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // Sequence length and the allowed range of the second byte (no overlongs,
        // no surrogates, nothing above U+10FFFF).
        size_t length = 1;
        unsigned char low = 0x80, high = 0xBF;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            // 0xC0 and 0xC1 are no leads here: they could only spell ASCII in two bytes.
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // E0 A0 80 is U+0800, the first code point that needs three bytes, and ED 9F BF is
            // U+D7FF, the last before the surrogates.
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            // F0 90 80 80 is U+10000 and F4 8F BF BF is U+10FFFF, the two ends of the four-byte
            // range.
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        // Must come before the loop, which reads up to text[i + length - 1]. A text that ends in
        // E2 82 stops here, since three bytes are due and two are left.
        if (i + length > text.size()) {
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if (k == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

std::string get_latest_version_from_s3(const std::string& s3_bucket, const Target& target,
                                       const std::function<platform::s3::S3Client()>& make_client) {
    const std::string& s3_version_key = target.s3_version_key;
    const std::string where = "s3://" + s3_bucket + "/" + s3_version_key;
    log_info("[S3] Checking for latest version at " + where);
    const platform::s3::S3Client client = make_client();
    try {
        // Removed when this scope ends, after a failure as well as after success.
        const platform::TempFile file(platform::temporary_prefix(target.name) + "version.");
        platform::s3::s3_download_object(client, s3_bucket, s3_version_key, file.path(),
                                         {{}, {}, log_info, log_warning, VERSION_OBJECT_LIMIT});
        const std::string version = platform::trim(platform::read_file(file.path()));
        // Checked before the text is logged or set as a journal field, so a control byte reaches
        // neither; the failure carries an escaped copy instead.
        if (!is_printable_ascii(version)) {
            throw Failure(FailureKind::S3, "Version object " + where +
                                               " holds a byte outside printable ASCII: \"" +
                                               platform::outside_text(version, 64) + "\"");
        }
        log_info("[S3] Latest version from S3: " + version);
        set_journal_field("VELMORA_LATEST_VERSION", version);
        return version;
    } catch (const std::exception& e) {
        log_error(std::string("[S3] Failed to fetch latest version: ") + e.what());
        // Rethrown as it is, so the caller still gets the original exception and its kind.
        throw;
    }
}

std::optional<std::string> get_local_version(const std::string& local_version_file) {
    // Never through a link: its content goes into the log.
    const platform::Fd fd =
        platform::open_entry_or_errno(platform::parent_directory(local_version_file),
                                      platform::file_name(local_version_file), O_RDONLY);
    // errno is read right after the open, before another call can change it. ENOTDIR means that a
    // parent in the path is not a directory, so the file cannot exist either.
    if (!fd && (errno == ENOENT || errno == ENOTDIR)) {
        log_info("[Version] No local version file found.");
        return std::nullopt;
    }
    // Other errors, such as denied permission, must not pass for "no version installed".
    if (!fd) {
        throw_errno(FailureKind::FileSystem, "Cannot open " + local_version_file);
    }
    std::string content;
    platform::read_to_end(fd.get(), local_version_file,
                          [&](const char* data, size_t size) { content.append(data, size); });
    if (!is_valid_utf8(content)) {
        throw Failure(FailureKind::FileSystem,
                      "Local version file " + local_version_file + " is not UTF-8 text");
    }
    const std::string version = platform::trim(content);
    log_info("[Version] Local version: " + version);
    set_journal_field("VELMORA_LOCAL_VERSION", version);
    return version;
}

bool is_up_to_date(const Target& target, const std::optional<std::string>& local,
                   const std::string& latest, const std::optional<InstallRecord>& record) {
    // Equality only, no ordering: a local "2.0" against a latest "1.9" is not up to date.
    if (!local || *local != latest) {
        return false;
    }
    // With a record the answer is false either way. The line is written only when the files must
    // be laid in again, not when just the activation is left to do.
    if (record) {
        if (!are_package_files_in_place(local, latest, record)) {
            log_info("[Version] The " + unfinished_install_text(target, *record) +
                     "; installing again.");
        }
        return false;
    }
    return true;
}

bool are_package_files_in_place(const std::optional<std::string>& local, const std::string& latest,
                                const std::optional<InstallRecord>& record) {
    return local && *local == latest && record && record->stage == InstallStage::activation &&
           record->version == latest;
}

}  // namespace velmora
