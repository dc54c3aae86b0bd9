#pragma once

#include <string>

namespace velmora {

// Fetches the package of `version`, unpacks it in a scratch directory and lays its
// top-level files into `local_path`. Fails on any problem.
void download_and_unpack_tarball(const std::string& s3_bucket, const std::string& s3_tarball_fmt,
                                 const std::string& version, const std::string& local_path);

}  // namespace velmora
