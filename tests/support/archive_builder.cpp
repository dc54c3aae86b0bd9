/*
 * Builds archives for tests, either through libarchive or byte by byte where the result must be
 * malformed or altered. write_tar configures one writer and passes each member to write_member,
 * which sends a header and then any content; check turns failed calls into exceptions.
 * write_truncated_claim lays out a tar header by hand, so its claimed size is independent of the
 * data. with_xz_dictionary patches a finished xz stream and recomputes its header checksum.
 */
#include "support/archive_builder.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "platform/archive.hpp"

namespace velmora::testing_support {
namespace {

// Anything but ARCHIVE_OK throws, so a mere ARCHIVE_WARN also stops the test.
void check(int r, archive* a, const std::string& what) {
    if (r != ARCHIVE_OK) {
        const char* text = archive_error_string(a);
        throw std::runtime_error(what + ": " + (text != nullptr ? text : "?"));
    }
}

void add_filter(archive* a, Compression compression) {
    switch (compression) {
        case Compression::none:
            return;
        case Compression::gzip:
            return check(archive_write_add_filter_gzip(a), a, "gzip");
        case Compression::bzip2:
            return check(archive_write_add_filter_bzip2(a), a, "bzip2");
        case Compression::xz:
            return check(archive_write_add_filter_xz(a), a, "xz");
        case Compression::zstd:
            return check(archive_write_add_filter_zstd(a), a, "zstd");
    }
}

mode_t file_type(MemberType type) {
    switch (type) {
        case MemberType::directory:
            return AE_IFDIR;
        case MemberType::symlink:
            return AE_IFLNK;
        case MemberType::char_device:
            return AE_IFCHR;
        case MemberType::fifo:
            return AE_IFIFO;
        // Hard links land here too: the set_hardlink call in write_member is what makes such an
        // entry a link.
        default:
            return AE_IFREG;
    }
}

void write_member(archive* a, const TarMember& member) {
    platform::ArchiveEntry entry(archive_entry_new());
    archive_entry* e = entry.get();
    archive_entry_set_pathname(e, member.name.c_str());
    archive_entry_set_filetype(e, file_type(member.type));
    archive_entry_set_perm(e, member.mode);
    archive_entry_set_mtime(e, MEMBER_MTIME, member.mtime_nsec);
    // Only regular files carry content; for links, data is a target and must not count towards the
    // size.
    archive_entry_set_size(e, 0);
    if (member.type == MemberType::symlink) {
        archive_entry_set_symlink(e, member.data.c_str());
    } else if (member.type == MemberType::hardlink) {
        archive_entry_set_hardlink(e, member.data.c_str());
    } else if (member.type == MemberType::char_device) {
        archive_entry_set_rdev(e, makedev(1, 3));
    } else if (member.type == MemberType::file) {
        archive_entry_set_size(e, static_cast<la_int64_t>(member.data.size()));
    }
    check(archive_write_header(a, e), a, "header of " + member.name);
    if (member.type == MemberType::file && !member.data.empty() &&
        archive_write_data(a, member.data.data(), member.data.size()) < 0) {
        // archive_write_data returns a byte count or a negative code, so a fixed fatal code is
        // passed to reach the same throw.
        check(ARCHIVE_FATAL, a, "data of " + member.name);
    }
}

}  // namespace

void write_tar(const std::string& path, const std::vector<TarMember>& members,
               Compression compression) {
    platform::ArchiveWriter writer(archive_write_new());
    archive* a = writer.get();
    check(archive_write_set_format_pax_restricted(a), a, "format");
    add_filter(a, compression);
    check(archive_write_open_filename(a, path.c_str()), a, "open " + path);
    for (const TarMember& member : members) {
        write_member(a, member);
    }
    // Closing writes the archive's end and flushes the filter, so it can fail even after every
    // member succeeded.
    check(archive_write_close(a), a, "close " + path);
}

void write_truncated_claim(const std::string& path, const std::string& name,
                           unsigned long long size, size_t present) {
    std::string header(512, '\0');
    std::memcpy(header.data(), name.data(), std::min<size_t>(name.size(), 100));
    std::snprintf(header.data() + 100, 8, "%07o", 0644);
    std::snprintf(header.data() + 108, 8, "%07o", 0);
    std::snprintf(header.data() + 116, 8, "%07o", 0);
    // Sizes beyond the 11 octal digits of the field use the base-256 form.
    header[124] = static_cast<char>(0x80);
    // Big-endian, lowest byte last: a size of 0x1234 puts 0x34 at offset 135 and 0x12 at 134.
    for (int i = 0; i < 8; ++i) {
        header[135 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
    }
    std::snprintf(header.data() + 136, 12, "%011lo", static_cast<unsigned long>(MEMBER_MTIME));
    header[156] = '0';
    // The literal is split because "\000" in one piece would be a single octal escape, not a zero
    // byte and two digits.
    std::memcpy(header.data() + 257,
                "ustar\0"
                "00",
                8);
    // The checksum counts its own field as eight spaces, so they go in before summing, after every
    // other field is final.
    std::memset(header.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (const char c : header) {
        sum += static_cast<unsigned char>(c);
    }
    std::snprintf(header.data() + 148, 8, "%06o", sum);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << header << std::string(present, 'x');
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string with_xz_dictionary(std::string xz, unsigned char dict_byte) {
    // The first block header follows the 12-byte stream header: its size, flags
    // (one filter, no sizes), the LZMA2 filter (0x21) with one byte of properties,
    // the dictionary size, padding and the header's CRC-32.
    const size_t header = 12;
    // The byte stores the size in four-byte units less one: 2 gives (2 + 1) * 4 = 12, so the CRC
    // covers stream bytes 12 to 19 and is stored in 20 to 23.
    const size_t size = (static_cast<unsigned char>(xz.at(header)) + 1) * 4;
    if (xz.at(header + 1) != '\0' || xz.substr(header + 2, 2) != std::string("\x21\x01")) {
        throw std::runtime_error("unexpected xz block header");
    }
    xz[header + 4] = static_cast<char>(dict_byte);
    const uLong crc =
        ::crc32(0, reinterpret_cast<const Bytef*>(xz.data() + header), static_cast<uInt>(size - 4));
    for (size_t i = 0; i < 4; ++i) {
        xz[header + size - 4 + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
    }
    return xz;
}

}  // namespace velmora::testing_support
