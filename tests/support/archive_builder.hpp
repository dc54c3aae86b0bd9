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
    long mtime_nsec = 0;  // with MEMBER_MTIME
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

// An xz stream as libarchive writes it (one filter, LZMA2, no sizes in the block
// header) whose first block claims a dictionary of 2 << (`dict_byte` / 2 + 11)
// bytes (34: 512 MiB), its header's CRC-32 made right again. Decoders allocate
// the dictionary when they meet the header.
std::string with_xz_dictionary(std::string xz, unsigned char dict_byte);

}  // namespace velmora::testing_support
