#pragma once

#include <string>
#include <vector>

#include "core/targets.hpp"
#include "platform/copy_batch.hpp"
#include "platform/s3/s3_client.hpp"

namespace velmora {

// Fetches the target's package of `version` (its `s3_tarball_fmt`), unpacks it in a
// scratch directory and lays its top-level files into the target's `local_path`,
// and the copies `outside` (unit files) where they go, recording the install in
// progress (install_record.hpp) from just before the first file changes there. It
// does so in two phases: every file is first staged whole, beside its destination,
// with its final mode, and made durable with the others; only then does each take
// its name, the version file last and once the others' renames are durable. A
// failure while staging leaves every file as it was.
// Fails on any problem, and before any download when `version` cannot serve as part
// of a file name. Downloads with the run's shared client (platform::s3::run_s3_client).
void download_and_unpack_tarball(const std::string& s3_bucket, const Target& target,
                                 const std::string& version,
                                 const std::vector<platform::OutsideCopy>& outside = {});
// The same with `client`.
void download_and_unpack_tarball(const std::string& s3_bucket, const Target& target,
                                 const std::string& version, const platform::s3::S3Client& client,
                                 const std::vector<platform::OutsideCopy>& outside = {});

// The steps after the download of `version`: unpacks `archive_path` into
// `scratch_dir` (where it lies), copies every top-level entry of `scratch_dir` into
// the target's `local_path` under the install record (install_record.hpp) and makes
// the target's executable (the file named after the target) executable. The caller
// owns and removes `scratch_dir`.
void unpack_and_copy_package(const std::string& archive_path, const std::string& scratch_dir,
                             const Target& target, const std::string& version,
                             const std::vector<platform::OutsideCopy>& outside = {});

}  // namespace velmora
