#pragma once

#include <optional>
#include <string>

namespace velmora {

// The trimmed content of the version object; fails (after logging) when it cannot be fetched.
std::string get_latest_version_from_s3(const std::string& s3_bucket,
                                       const std::string& s3_version_key);

// The trimmed content of the local version file, or nullopt when there is none.
std::optional<std::string> get_local_version(const std::string& local_version_file);

// Text with white space trimmed from both ends.
std::string trim_version(const std::string& text);

}  // namespace velmora
