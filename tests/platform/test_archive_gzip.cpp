// gzip packages read by the fast inflater and by libarchive's own gzip filter: the
// same files, modes and times, or the same failure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>

#include "platform/archive.hpp"
#include "platform/failure.hpp"
#include "platform/fs.hpp"
#include "support/archive_builder.hpp"
#include "support/temp_dir.hpp"

namespace velmora::platform {
namespace {

using namespace testing_support;

#ifdef VELMORA_ISAL
constexpr bool FAST_PATH_CHECKS_CRC = true;
#else
constexpr bool FAST_PATH_CHECKS_CRC = false;
#endif

// Bytes that deflate cannot shrink much.
std::string noise(size_t size, unsigned seed) {
    std::string text(size, ' ');
    for (char& c : text) {
        seed = seed * 1103515245 + 12345;
        c = static_cast<char>(seed >> 16);
    }
    return text;
}

std::string tar_of(const std::vector<TarMember>& members) {
    TempDir dir;
    write_tar(dir / "p.tar", members, Compression::none);
    return read_text_file(dir / "p.tar");
}

// Raw deflate (no wrapper) of `data`.
std::string deflate_raw(const std::string& data) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string le32(uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<char>(value >> (8 * i));
    }
    return bytes;
}

uint32_t crc_of(const std::string& data) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// One gzip member of `data`; `flags` and `extra` (the optional header fields, in
// order) shape its header.
std::string member(const std::string& data, unsigned char flags = 0,
                   const std::string& extra = "") {
    std::string header = std::string("\x1f\x8b\x08", 3) + static_cast<char>(flags) +
                         std::string("\0\0\0\0\0\x03", 6) + extra;
    if ((flags & 0x02) != 0) {
        header += le32(crc_of(header)).substr(0, 2);
    }
    return header + deflate_raw(data) + le32(crc_of(data)) +
           le32(static_cast<uint32_t>(data.size()));
}

std::string with_byte_flipped(std::string bytes, size_t at, unsigned char mask = 0x01) {
    bytes.at(at) = static_cast<char>(bytes.at(at) ^ mask);
    return bytes;
}

// The tar most cases wrap: modes, times, links, an empty file, and a file of several
// MiB that spans many read blocks.
const std::string& package_tar() {
    using M = MemberType;
    static const std::string tar = tar_of({
        {"velmora", "#!/bin/sh\nexec true\n", M::file, 0755},
        {"conf", "", M::directory, 0750},
        {"conf/a.ini", "a=1\n", M::file, 0600},
        {"empty", "", M::file, 0644},
        {"current.ini", "conf/a.ini", M::symlink},
        {"velmora-copy", "velmora", M::hardlink},
        {"big.bin", noise(3 << 20, 7) + std::string(1 << 20, 'z'), M::file, 0640},
        {"last", "the end\n", M::file, 0444},
    });
    return tar;
}

// The same tar without its end-of-archive blocks: it stops right after the last
// member's data.
std::string without_end_blocks(const std::string& tar) {
    const size_t data_end = tar.find_last_not_of('\0') + 1;
    return tar.substr(0, (data_end + 511) / 512 * 512);
}

// How the two paths must compare on a case.
enum class Expect {
    same,            // the same files, or the same failure text
    fast_refuses,    // libarchive takes corrupt data that fails its CRC-32, length or
                     // header check; the fast path fails naming the check
    truncated_tail,  // both fail; libarchive names no reason, the fast path "truncated"
    gzip_refuses,    // bytes after the last member that gzip -t and tar -xzf refuse: the
                     // fast path fails; libarchive's filter ignores them
    gzip_accepts,    // a tar that ends without its end blocks in a whole gzip stream:
                     // the fast path unpacks it as tar does; libarchive, which cannot
                     // tell the stream whole, refuses it
};

struct GzipCase {
    const char* title;
    std::function<std::string()> bytes;
    Expect expect;
    bool fails = false;  // with Expect::same: both must fail
};

const std::vector<GzipCase>& gzip_cases() {
    const auto& tar = package_tar;
    static const std::vector<GzipCase> cases = {
        {"one member", [&] { return member(tar()); }, Expect::same},
        {"three members, cut at odd places",
         [&] {
             const std::string& t = tar();
             return member(t.substr(0, 1001)) + member(t.substr(1001, 2000000)) +
                    member(t.substr(2001001));
         },
         Expect::same},
        {"an empty member between two",
         [&] { return member(tar().substr(0, 5000)) + member("") + member(tar().substr(5000)); },
         Expect::same},
        {"name, extra field and comment in the header",
         [&] {
             return member(tar(), 0x04 | 0x08 | 0x10,
                           std::string("\x04\0ABCD", 6) + std::string("p.tar\0c\0", 8));
         },
         Expect::same},
        {"header with its own CRC", [&] { return member(tar(), 0x02); }, Expect::same},
        {"trailing zeros", [&] { return member(tar()) + std::string(20000, '\0'); }, Expect::same},
        {"trailing garbage", [&] { return member(tar()) + "garbage after the end"; },
         Expect::gzip_refuses},
        {"trailing half of a gzip magic", [&] { return member(tar()) + "\x1f\x8b"; },
         Expect::gzip_refuses},
        {"trailing zeros, then one other byte",
         [&] { return member(tar()) + std::string(70000, '\0') + "x"; }, Expect::gzip_refuses},
        {"tar without its end blocks", [&] { return member(without_end_blocks(tar())); },
         Expect::gzip_accepts},
        {"tar without its end blocks, in two members",
         [&] {
             const std::string t = without_end_blocks(tar());
             return member(t.substr(0, 70000)) + member(t.substr(70000)) + std::string(9, '\0');
         },
         Expect::gzip_accepts},
        {"trailing member after the end of the tar",
         [&] { return member(tar()) + member("not a tar"); }, Expect::same},
        {"plain tar", [&] { return tar(); }, Expect::same},

        {"gzip inside gzip", [&] { return member(member(tar())); }, Expect::same, true},
        {"gzip inside gzip, the inner one with a wrong CRC-32",
         [&] {
             const std::string inner = member(tar());
             return member(with_byte_flipped(inner, inner.size() - 8));
         },
         Expect::same, true},
        {"empty stream", [] { return std::string(); }, Expect::same, true},
        {"not gzip", [] { return noise(5000, 3); }, Expect::same, true},
        {"gzip of nothing", [] { return member(""); }, Expect::same, true},
        {"reserved header flag", [&] { return member(tar(), 0x20); }, Expect::same, true},
        {"header only", [&] { return member(tar()).substr(0, 10); }, Expect::same, true},
        {"header cut short", [&] { return member(tar()).substr(0, 7); }, Expect::same, true},
        {"cut in the first block", [&] { return member(tar()).substr(0, 3000); }, Expect::same,
         true},
        {"cut in half",
         [&] {
             const std::string gz = member(tar());
             return gz.substr(0, gz.size() / 2);
         },
         Expect::same, true},
        {"cut before the trailer",
         [&] {
             const std::string gz = member(tar());
             return gz.substr(0, gz.size() - 20);
         },
         Expect::same, true},
        {"a valid header, then garbage",
         [&] { return member(tar()) + std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03garbage", 17); },
         Expect::same, true},
        {"second member cut",
         [&] {
             const std::string second = member(tar().substr(100000));
             return member(tar().substr(0, 100000)) + second.substr(0, second.size() - 100);
         },
         Expect::same, true},

        {"trailer cut by one byte",
         [&] {
             const std::string gz = member(tar());
             return gz.substr(0, gz.size() - 1);
         },
         Expect::truncated_tail},
        {"trailer missing",
         [&] {
             const std::string gz = member(tar());
             return gz.substr(0, gz.size() - 8);
         },
         Expect::truncated_tail},

        {"flipped bit in the deflate data",
         [&] {
             const std::string gz = member(tar());
             return with_byte_flipped(gz, gz.size() / 3);
         },
         Expect::fast_refuses},
        {"wrong CRC-32",
         [&] {
             const std::string gz = member(tar());
             return with_byte_flipped(gz, gz.size() - 8);
         },
         Expect::fast_refuses},
        {"wrong length",
         [&] {
             const std::string gz = member(tar());
             return with_byte_flipped(gz, gz.size() - 4);
         },
         Expect::fast_refuses},
        {"second member with a wrong CRC-32",
         [&] {
             const std::string second = member(tar().substr(100000));
             return member(tar().substr(0, 100000)) + with_byte_flipped(second, second.size() - 7);
         },
         Expect::fast_refuses},
        {"header with a wrong CRC of its own",
         [&] { return with_byte_flipped(member(tar(), 0x02), 10); }, Expect::fast_refuses},
    };
    return cases;
}

// What an unpack left: every entry with its type, mode, time, link count and
// content (or link target); or the failure text.
struct Outcome {
    bool failed = false;
    std::string text;
};

std::string tree_of(const std::string& dir) {
    namespace fs = std::filesystem;
    std::vector<std::string> lines;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
        std::ostringstream line;
        line << entry.path().lexically_relative(dir).string() << " " << std::oct << st.st_mode
             << std::dec << " " << st.st_mtim.tv_sec << " " << st.st_nlink << " ";
        if (S_ISLNK(st.st_mode)) {
            line << "-> " << fs::read_symlink(entry.path()).string();
        } else if (S_ISREG(st.st_mode)) {
            const std::string content = read_text_file(entry.path());
            line << content.size() << " " << crc_of(content);
        }
        lines.push_back(line.str());
    }
    std::sort(lines.begin(), lines.end());
    std::string all;
    for (const std::string& line : lines) {
        all += line + "\n";
    }
    return all;
}

// A source that hands out at most `chunk` bytes per read.
ArchiveStream chunked(const std::string& bytes, size_t chunk) {
    auto at = std::make_shared<size_t>(0);
    return [&bytes, chunk, at](char* buffer, size_t size, std::string&) {
        const size_t n = std::min({size, chunk, bytes.size() - *at});
        std::copy_n(bytes.data() + *at, n, buffer);
        *at += n;
        return static_cast<ssize_t>(n);
    };
}

Outcome unpack(const std::string& bytes, GzipPath path, size_t chunk) {
    TempDir dir;
    const std::string dest = dir / "dest";
    create_directories(dest);
    try {
        if (chunk == 0) {
            write_text_file(dir / "package.tar.gz", bytes);
            extract_archive(dir / "package.tar.gz", dest, path);
        } else {
            extract_archive_stream(chunked(bytes, chunk), dest, path);
        }
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.kind(), FailureKind::Archive);
        std::string text = failure.what();
        // The file's own name is no part of the comparison.
        if (const size_t at = text.find(dir.path()); at != std::string::npos) {
            text.replace(at, dir.path().size() + std::string("/package.tar.gz").size(), "<file>");
        }
        return {true, text};
    }
    return {false, tree_of(dest)};
}

// What the whole package unpacks to, end blocks and all.
const std::string& whole_package_tree() {
    static const std::string tree = [] {
        const Outcome whole = unpack(member(package_tar()), GzipPath::libarchive, 0);
        EXPECT_FALSE(whole.failed) << whole.text;
        return whole.text;
    }();
    return tree;
}

TEST(GzipPaths, ReadEveryArchiveAlikeOrFailAlike) {
    for (const GzipCase& c : gzip_cases()) {
        const std::string bytes = c.bytes();
        // A file, large reads of a stream, and (for small archives) reads of a few
        // bytes, which split every header.
        for (const size_t chunk : {size_t{0}, size_t{65537}, size_t{3}}) {
            if (chunk == 3 && bytes.size() > 20000) {
                continue;
            }
            SCOPED_TRACE(std::string(c.title) + ", reads of " + std::to_string(chunk));
            const Outcome fast = unpack(bytes, GzipPath::fastest, chunk);
            const Outcome reference = unpack(bytes, GzipPath::libarchive, chunk);
            if (c.expect == Expect::same || !FAST_PATH_CHECKS_CRC) {
                EXPECT_EQ(fast.failed, reference.failed);
                EXPECT_EQ(fast.text, reference.text);
                // libarchive takes what only a CRC-32 or length check refuses.
                EXPECT_EQ(reference.failed, c.fails || c.expect == Expect::truncated_tail ||
                                                c.expect == Expect::gzip_accepts)
                    << reference.text;
            } else if (c.expect == Expect::fast_refuses) {
                EXPECT_FALSE(reference.failed) << reference.text;
                EXPECT_TRUE(fast.failed);
                EXPECT_NE(fast.text.find("checksum"), std::string::npos) << fast.text;
            } else if (c.expect == Expect::gzip_refuses) {
                EXPECT_FALSE(reference.failed) << reference.text;
                EXPECT_TRUE(fast.failed);
                EXPECT_NE(fast.text.find("trailing bytes after the last gzip member"),
                          std::string::npos)
                    << fast.text;
            } else if (c.expect == Expect::gzip_accepts) {
                EXPECT_TRUE(reference.failed);
                EXPECT_NE(reference.text.find("without its end marker"), std::string::npos)
                    << reference.text;
                EXPECT_FALSE(fast.failed) << fast.text;
                EXPECT_EQ(fast.text, whole_package_tree());
            } else {
                EXPECT_TRUE(reference.failed);
                EXPECT_TRUE(fast.failed);
                EXPECT_NE(fast.text.find("truncated gzip input"), std::string::npos) << fast.text;
            }
        }
    }
}

TEST(GzipPaths, TheFastPathUnpacksTheWholePackage) {
    const Outcome fast = unpack(member(package_tar()), GzipPath::fastest, 0);
    ASSERT_FALSE(fast.failed) << fast.text;
    for (const char* name : {"velmora ", "conf/a.ini ", "empty ", "current.ini ", "velmora-copy ",
                             "big.bin ", "last "}) {
        EXPECT_NE(("\n" + fast.text).find(std::string("\n") + name), std::string::npos)
            << name << "\n"
            << fast.text;
    }
}

}  // namespace
}  // namespace velmora::platform
