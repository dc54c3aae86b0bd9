/*
 * Chooses a checksum from an object's headers and computes the same kind over a local file, in the
 * same base64 form, so the two texts can be compared directly. The algorithm name links the two
 * steps: the one picked is what file_checksum takes. Files pass through block by block, with the
 * CRC or digest state carried from one block to the next by the callbacks.
 */
#include "platform/s3/s3_checksum.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/failure.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace velmora::platform::s3 {
namespace {

// In order of preference: with both CRC32 and SHA256 headers present, CRC32 is picked. Each name
// here needs a branch in file_checksum, which throws for others.
const char* const ALGORITHMS[] = {"CRC64NVME", "CRC32C", "CRC32", "SHA1", "SHA256"};

// Reflected CRC lookup table for `poly` (the bit-reversed generator polynomial).
template <typename T>
std::array<T, 256> crc_table(T poly) {
    // Bits leave at the low end. For i = 128, seven shifts bring the value to 1 and the eighth
    // yields `poly` itself, so table[128] == poly.
    std::array<T, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        T crc = i;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? (crc >> 1) ^ poly : crc >> 1;
        }
        table[i] = crc;
    }
    return table;
}

template <typename T>
T crc_update(const std::array<T, 256>& table, T crc, const unsigned char* data, size_t size) {
    // Takes and returns the value before its final inversion, so a file may be split into blocks
    // anywhere without changing the result.
    for (size_t i = 0; i < size; ++i) {
        crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
    }
    return crc;
}

// Leading zero bytes are kept: 0x0102 with 4 bytes gives 00 00 01 02.
std::string big_endian(uint64_t value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) {
        out += static_cast<char>((value >> (8 * i)) & 0xff);
    }
    return out;
}

std::string base64(const std::string& raw) {
    // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock adds but
    // does not count: 4 raw bytes need 8 + 1.
    std::vector<unsigned char> out(4 * ((raw.size() + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(raw.data()),
                                  static_cast<int>(raw.size()));
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
}

// Feeds the file at `path` block by block to `consume`.
void read_blocks(const std::string& path,
                 const std::function<void(const unsigned char*, size_t)>& consume) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        throw_errno(FailureKind::S3, "Cannot read " + path);
    }
    read_to_end(
        fd.get(), path,
        [&](const char* data, size_t size) {
            consume(reinterpret_cast<const unsigned char*>(data), size);
        },
        FailureKind::S3);
}

// A reflected CRC (initial value and final XOR all ones) of a whole file, as the
// big-endian base64 text S3 sends.
template <typename T>
std::string reflected_crc_of_file(const std::string& path, T polynomial) {
    const auto table = crc_table<T>(polynomial);
    T crc = static_cast<T>(~T{0});
    read_blocks(path, [&](const unsigned char* data, size_t size) {
        crc = crc_update(table, crc, data, size);
    });
    return base64(big_endian(static_cast<T>(~crc), static_cast<int>(sizeof(T))));
}

std::string digest(const EVP_MD* md, const std::string& path) {
    // Owned by a unique_ptr so that the context is freed when reading the file throws.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
        throw Failure(FailureKind::S3, "Cannot start a digest");
    }
    read_blocks(path, [&](const unsigned char* data, size_t size) {
        EVP_DigestUpdate(ctx.get(), data, size);
    });
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx.get(), out, &size);
    return std::string(reinterpret_cast<const char*>(out), size);
}

}  // namespace

std::optional<ObjectChecksum> pick_object_checksum(
    const std::map<std::string, std::string>& headers) {
    for (const char* algorithm : ALGORITHMS) {
        // The lookup is by lower-case name, so the map's keys must be lower-case too.
        const std::string name = to_lower(std::string("x-amz-checksum-") + algorithm);
        const auto found = headers.find(name);
        // A dash marks a multipart object's checksum of part checksums, which a hash of the whole
        // file cannot match. Standard base64 has no dash, so no plain value is skipped.
        if (found != headers.end() && found->second.find('-') == std::string::npos) {
            return ObjectChecksum{algorithm, found->second};
        }
    }
    return std::nullopt;
}

std::string file_checksum(const std::string& algorithm, const std::string& path) {
    if (algorithm == "CRC32") {
        // zlib does the inversions at start and end itself, so none appear here. uLong may be 8
        // bytes wide; only the low 4 are the CRC.
        uLong crc = crc32_z(0L, Z_NULL, 0);
        read_blocks(
            path, [&](const unsigned char* data, size_t size) { crc = crc32_z(crc, data, size); });
        return base64(big_endian(crc, 4));
    }
    if (algorithm == "CRC32C") {
        return reflected_crc_of_file<uint32_t>(path, 0x82F63B78u);
    }
    if (algorithm == "CRC64NVME") {
        return reflected_crc_of_file<uint64_t>(path, 0x9A6C9329AC4BC9B5ull);
    }
    if (algorithm == "SHA1" || algorithm == "SHA256") {
        return base64(digest(algorithm == "SHA1" ? EVP_sha1() : EVP_sha256(), path));
    }
    throw Failure(FailureKind::S3, "Unknown checksum algorithm " + algorithm);
}

}  // namespace velmora::platform::s3
