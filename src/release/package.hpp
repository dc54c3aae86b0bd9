#pragma once

#include <string>

#include "platform/s3.hpp"

namespace velmora {

// Fetches the package of `version`, unpacks it in a scratch directory and lays its
// top-level files into `local_path`. Fails on any problem, and before any download
// when `version` cannot serve as part of a file name.
// Downloads with the run's shared client (platform::run_s3_client).
void download_and_unpack_tarball(const std::string& s3_bucket, const std::string& s3_tarball_fmt,
                                 const std::string& version, const std::string& local_path);
// The same with `client`.
void download_and_unpack_tarball(const std::string& s3_bucket, const std::string& s3_tarball_fmt,
                                 const std::string& version, const std::string& local_path,
                                 const platform::S3Client& client);

// The steps after the download: unpacks `archive_path` into `scratch_dir` (where it
// lies), copies every top-level entry of `scratch_dir` into `local_path` and makes the
// target's executable there executable. The caller owns and removes `scratch_dir`.
void unpack_and_copy_package(const std::string& archive_path, const std::string& scratch_dir,
                             const std::string& local_path);

}  // namespace velmora
