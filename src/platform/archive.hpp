#pragma once

#include <string>

namespace velmora::platform {

// Unpacks a tar archive (compression recognised from the content) into `dest_dir`.
// Fails before returning when a member would land outside `dest_dir` (absolute
// path, ".." component, link pointing out), is a device node or FIFO, or when the
// archive is damaged or truncated.
void extract_archive(const std::string& archive_path, const std::string& dest_dir);

}  // namespace velmora::platform
