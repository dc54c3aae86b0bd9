#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/s3.hpp"

namespace velmora {

// The trimmed content of the version object; fails (after logging) when it cannot be fetched.
std::string get_latest_version_from_s3(const std::string& s3_bucket,
                                       const std::string& s3_version_key);
// The same with the client made by `make_client` (the public one uses the run's
// shared client, platform::run_s3_client).
std::string get_latest_version_from_s3(const std::string& s3_bucket,
                                       const std::string& s3_version_key,
                                       const std::function<platform::S3Client()>& make_client);

// The trimmed content of the local version file, or nullopt when there is none.
// Fails when an existing file cannot be read or is not UTF-8 text.
std::optional<std::string> get_local_version(const std::string& local_version_file);

// Text with white space trimmed from both ends.
std::string trim_version(const std::string& text);

// True when `text` is well-formed UTF-8 (plain ASCII included).
bool is_valid_utf8(const std::string& text);

}  // namespace velmora
