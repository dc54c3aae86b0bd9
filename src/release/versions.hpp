#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/targets.hpp"
#include "platform/s3/s3_client.hpp"
#include "release/install_record.hpp"

namespace velmora {

// Largest version object taken: a version text is a few dozen bytes. A larger one
// fails the fetch by its Content-Length, or as it arrives, before it reaches memory.
constexpr int64_t VERSION_OBJECT_LIMIT = 256;

// The trimmed content of the target's version object (its `s3_version_key`); fails
// (after logging) when it cannot be fetched, is larger than VERSION_OBJECT_LIMIT, or
// its trimmed text holds a byte outside printable ASCII (the failure quotes the text,
// escaped and cut). The client is made by `make_client`: by default a copy of the
// run's shared client (platform::s3::run_s3_client).
std::string get_latest_version_from_s3(
    const std::string& s3_bucket, const Target& target,
    const std::function<platform::s3::S3Client()>& make_client = [] {
        return platform::s3::run_s3_client();
    });

// The trimmed content of the local version file, or nullopt when there is none.
// Fails when an existing file cannot be read or is not UTF-8 text.
std::optional<std::string> get_local_version(const std::string& local_version_file);

// The version gate: true when the local version is present and equal to the
// latest, and no install record says that the install which laid it down did not
// complete. When a record makes the difference and the files must be laid in
// again, writes one INFO line saying so. Never fails.
[[nodiscard]] bool is_up_to_date(const Target& target, const std::optional<std::string>& local,
                                 const std::string& latest,
                                 const std::optional<InstallRecord>& record);

// True when an earlier run laid in every file of `latest`, the version file last,
// and only the units, their activation or the health check did not complete: the
// package need not be fetched again.
[[nodiscard]] bool are_package_files_in_place(const std::optional<std::string>& local,
                                              const std::string& latest,
                                              const std::optional<InstallRecord>& record);

// True when `text` is well-formed UTF-8 (plain ASCII included).
bool is_valid_utf8(const std::string& text);

}  // namespace velmora
