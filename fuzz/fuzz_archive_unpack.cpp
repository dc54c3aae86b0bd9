// The input bytes are a package archive, unpacked into a fresh scratch directory that
// sits two levels below a private base directory:
//
//   base/input.tar  base/outer/keep  base/outer/inner/keep  base/outer/inner/scratch/
//
// A member that lands or writes outside scratch/ ("..", links, hard links) shows up
// as a new entry in one of those directories or a changed keep file or input; either
// is a finding. Failures of the unpack itself are expected; any other exception,
// a crash or a changed working directory is a finding too. Plain tar inputs keep valid
// header checksums through mutation (see fix_header_checksums).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/archive.hpp"
#include "platform/failure.hpp"
#include "platform/fs.hpp"
#include "platform/temporary_files.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::fuzz::finding;

const std::string KEEP_TEXT = "kept\n";

struct Layout {
    std::string base, outer, inner, scratch, input;
};

const Layout& layout() {
    static const velmora::platform::ScratchDir dir("velmora-fuzz-archive-");
    static const Layout paths = [] {
        Layout l{dir.path(), dir.path() + "/outer", dir.path() + "/outer/inner",
                 dir.path() + "/outer/inner/scratch", dir.path() + "/input.tar"};
        fs::create_directories(l.inner);
        for (const std::string& d : {l.outer, l.inner}) {
            std::ofstream(d + "/keep") << KEEP_TEXT;
            fs::permissions(d + "/keep", fs::perms(0644));
        }
        return l;
    }();
    return paths;
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string content_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void expect_names(const std::string& dir, const std::vector<std::string>& expected) {
    if (names_in(dir) != expected) {
        finding("the unpack added or removed an entry in " + dir);
    }
}

void expect_keep_file(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        (st.st_mode & 07777) != 0644 || content_of(path) != KEEP_TEXT) {
        finding("the unpack changed " + path);
    }
}

void expect_nothing_outside(const Layout& l, const uint8_t* data, size_t size) {
    expect_names(l.base, {"input.tar", "outer"});
    expect_names(l.outer, {"inner", "keep"});
    expect_names(l.inner, {"keep", "scratch"});
    expect_keep_file(l.outer + "/keep");
    expect_keep_file(l.inner + "/keep");
    if (content_of(l.input) != std::string(reinterpret_cast<const char*>(data), size)) {
        finding("the unpack changed its own input file");
    }
}

// Unpacked directories may come without any permission; give them back so the
// tree can be removed also when not running as root.
void remove_scratch(const std::string& dir) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            ::chmod(it->path().c_str(), 0700);
        }
    }
    ::chmod(dir.c_str(), 0700);
    fs::remove_all(dir, ec);
    if (ec || fs::exists(fs::symlink_status(dir))) {
        finding("cannot remove the scratch directory " + dir + ": " + ec.message());
    }
}

// Plain tar headers carry a checksum that nearly every mutation breaks, and the reader
// then stops at the header: recompute it in each block that has the ustar magic, so
// mutated names, types, sizes and link targets reach the unpacker.
void fix_header_checksums(uint8_t* data, size_t size) {
    for (size_t at = 0; at + 512 <= size; at += 512) {
        uint8_t* header = data + at;
        if (std::memcmp(header + 257, "ustar", 5) != 0) {
            continue;
        }
        std::memset(header + 148, ' ', 8);
        unsigned sum = 0;
        for (size_t i = 0; i < 512; ++i) {
            sum += header[i];
        }
        std::snprintf(reinterpret_cast<char*>(header + 148), 8, "%06o", sum);
    }
}

}  // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int /*seed*/) {
    size = LLVMFuzzerMutate(data, size, max_size);
    fix_header_checksums(data, size);
    return size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Layout& l = layout();
    velmora::fuzz::write_input(l.input, data, size);
    fs::create_directory(l.scratch);
    const fs::path cwd = fs::current_path();
    try {
        velmora::platform::extract_archive(l.input, l.scratch);
    } catch (const velmora::Failure&) {
        // A refused or damaged archive: the expected way to fail.
    }
    if (fs::current_path() != cwd) {
        finding("the unpack left the working directory changed");
    }
    expect_nothing_outside(l, data, size);
    remove_scratch(l.scratch);
    return 0;
}
