#pragma once

#include <string>
#include <vector>

namespace velmora::testing_support {

enum class MemberType { file, directory, symlink, hardlink, char_device, fifo };
enum class Compression { none, gzip, bzip2, xz, zstd };

// One member of a test archive. `data` is a file's content or a link's target.
struct TarMember {
    std::string name;
    std::string data;
    MemberType type = MemberType::file;
    unsigned mode = 0644;
};

// Modification time given to every member.
constexpr long MEMBER_MTIME = 1700000000;

// Writes `members`, names and targets exactly as given, as a pax tar archive.
void write_tar(const std::string& path, const std::vector<TarMember>& members,
               Compression compression = Compression::gzip);

// A plain tar holding one ustar header for a regular file `name` that claims `size`
// bytes, followed by only `present` bytes of data and no end marker.
void write_truncated_claim(const std::string& path, const std::string& name,
                           unsigned long long size, size_t present);

}  // namespace velmora::testing_support
