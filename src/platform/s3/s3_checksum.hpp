#pragma once

#include <map>
#include <optional>
#include <string>

namespace velmora::platform::s3 {

// A full-object checksum announced by a response: algorithm ("CRC64NVME",
// "CRC32C", "CRC32", "SHA1", "SHA256") and its base64 value.
struct ObjectChecksum {
    std::string algorithm;
    std::string value;
};

// The first full-object checksum among `headers` (lowercase names), in the order
// above; composite values ("...-N", of multipart uploads) are skipped.
std::optional<ObjectChecksum> pick_object_checksum(
    const std::map<std::string, std::string>& headers);

// The base64 checksum of the whole file at `path` by `algorithm` (as above).
// Reads the file in blocks; throws Failure ("S3") when it cannot be read.
std::string file_checksum(const std::string& algorithm, const std::string& path);

}  // namespace velmora::platform::s3
