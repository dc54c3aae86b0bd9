/*
 * Builds tar archives, harmless and hostile, unpacks them with extract_archive into a temporary
 * directory and inspects what is on disk afterwards. Layout supplies the directories for each
 * archive, including a sentinel next to the target whose content and link count reveal a write or
 * link that escaped. The hostile archives come from a table of build functions, and each must end
 * in an Archive failure. Further tests watch the working directory and the unpack directory for
 * stray changes of mode or time, check limits on decoders and sparse members, and compare the
 * result with that of the system's tar.
 */
#include "platform/archive.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "platform/failure.hpp"
#include "platform/fs.hpp"
#include "support/archive_builder.hpp"
#include "support/temp_dir.hpp"

namespace velmora::platform {
namespace {

using namespace testing_support;

// An unpack directory with a sentinel directory next to it that must stay as it is.
struct Layout {
    // Must stay the first member: the three paths below are built from it, and members are
    // initialised in the order of their declaration.
    TempDir root;
    std::string dest = root / "dest";
    std::string sentinel = root / "sentinel";
    std::string archive = root / "package.tar.gz";

    Layout() {
        create_directories(dest);
        create_directories(sentinel);
        write_text_file(sentinel + "/victim", "untouched");
    }
    void expect_sentinel_untouched() const {
        EXPECT_EQ(list_directory(sentinel), std::vector<std::string>{"victim"});
        EXPECT_EQ(read_text_file(sentinel + "/victim"), "untouched");
        struct stat st {};
        ASSERT_EQ(::lstat((sentinel + "/victim").c_str(), &st), 0);
        // A hard link into the unpack directory would leave name and content of the victim
        // unchanged; only its link count, 2 instead of 1, would give it away.
        EXPECT_EQ(st.st_nlink, 1u) << "a hard link to the victim was made";
    }
};

// Does not follow symbolic links, so a link is reported as itself. When the call fails the test is
// marked as failed but goes on with a zeroed struct.
struct stat lstat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Text that deflate cannot shrink much, so a damaged stream has real data to damage.
std::string noise(size_t size, unsigned seed) {
    std::string text(size, ' ');
    for (char& c : text) {
        seed = seed * 1103515245 + 12345;
        c = static_cast<char>('!' + (seed >> 16) % 90);
    }
    return text;
}

TEST(ExtractArchive, RestoresContentModesTimesAndLinksForEveryCompression) {
    for (const Compression compression :
         {Compression::none, Compression::gzip, Compression::bzip2, Compression::xz}) {
        SCOPED_TRACE(static_cast<int>(compression));
        Layout layout;
        // The set covers what an unpack has to restore: a file in a directory with narrower modes
        // than usual, a hidden name, a symbolic link into that directory and a hard link to an
        // earlier member.
        write_tar(layout.archive,
                  {{"velmora", "#!/bin/sh\n", MemberType::file, 0700},
                   {"conf", "", MemberType::directory, 0750},
                   {"conf/a.ini", "a=1\n", MemberType::file, 0600},
                   {".hidden", "h", MemberType::file, 0644},
                   {"current.ini", "conf/a.ini", MemberType::symlink},
                   {"velmora-copy", "velmora", MemberType::hardlink}},
                  compression);

        extract_archive(layout.archive, layout.dest);

        const std::string& d = layout.dest;
        EXPECT_EQ(read_text_file(d + "/velmora"), "#!/bin/sh\n");
        EXPECT_EQ(read_text_file(d + "/current.ini"), "a=1\n");
        EXPECT_EQ(read_text_file(d + "/.hidden"), "h");
        EXPECT_EQ(lstat_of(d + "/velmora").st_mode & 07777, 0700u);
        EXPECT_EQ(lstat_of(d + "/conf").st_mode & 07777, 0750u);
        EXPECT_EQ(lstat_of(d + "/conf/a.ini").st_mode & 07777, 0600u);
        EXPECT_EQ(lstat_of(d + "/conf/a.ini").st_mtim.tv_sec, testing_support::MEMBER_MTIME);
        EXPECT_TRUE(S_ISLNK(lstat_of(d + "/current.ini").st_mode));
        // Two names for one inode show that the hard link was made as a link; a copy would leave
        // the count at 1.
        EXPECT_EQ(lstat_of(d + "/velmora").st_nlink, 2u);
    }
}

// One archive that must be refused: build writes it to the layout's archive path, and message_part
// is text that must occur in the failure.
struct HostileCase {
    const char* title;
    std::function<void(const Layout&)> build;
    const char* message_part;
};

void members(const Layout& layout, const std::vector<TarMember>& list) {
    write_tar(layout.archive, list);
}

const std::vector<HostileCase>& hostile_cases() {
    using M = MemberType;
    static const std::vector<HostileCase> cases = {
        {"absolute member",
         [](const Layout& l) {
             members(l, {{l.sentinel + "/abs", "pwned"}});
         },
         "lies outside"},
        {"dot-dot member",
         [](const Layout& l) {
             members(l, {{"../sentinel/evil", "pwned"}});
         },
         "../sentinel/evil lies outside"},
        {"absolute symlink, then a file written through it",
         [](const Layout& l) {
             // The same name comes twice, first as a link and then as a file. If the link were
             // created, opening the second member for writing would follow it to the victim.
             members(l, {{"lnk", l.sentinel + "/victim", M::symlink}, {"lnk", "pwned"}});
         },
         "Symbolic link lnk points outside"},
        {"symlink to a directory outside, then a file below it",
         [](const Layout& l) {
             members(l, {{"d", l.sentinel, M::symlink}, {"d/victim", "pwned"}});
         },
         "Symbolic link d points outside"},
        {"nested dot-dot symlink target",
         [](const Layout& l) {
             // Seen from dest/a/b, the three steps up lead to a, then to dest, then to the root
             // that holds the sentinel. A check that measured the target from the unpack
             // directory, or counted one level too few, would judge it wrongly.
             members(l, {{"a", "", M::directory},
                         {"a/b", "", M::directory},
                         {"a/b/lnk", "../../../sentinel/victim", M::symlink}});
         },
         "Symbolic link a/b/lnk points outside"},
        {"chain of symlinks that each look inside",
         [](const Layout& l) {
             // Read as text, "b/../sentinel/victim" is just "sentinel/victim" inside the unpack
             // directory. But b leads through sub/.. to the unpack directory itself, so b/.. is
             // its parent and the path ends at the real victim. Only following the links on disk
             // shows this.
             members(l, {{"sub", "", M::directory},
                         {"b", "sub/..", M::symlink},
                         {"a", "b/../sentinel/victim", M::symlink}});
         },
         "Link a leads outside"},
        {"hard link to a symlink made in another directory",
         [](const Layout& l) {
             // The target "../sentinel/victim" is harmless in a/, where it means
             // dest/sentinel/victim. A hard link gives the same symbolic link a second name one
             // level higher, and from there the same text leads out to the sentinel.
             members(l, {{"a", "", M::directory},
                         {"a/lnk", "../sentinel/victim", M::symlink},
                         {"h", "a/lnk", M::hardlink}});
         },
         "Link h leads outside"},
        {"hard link out, then a file written through it",
         [](const Layout& l) {
             // The target of a hard link counts from the top of the archive, so one step up
             // already leaves the unpack directory. Had the link been made, the second member
             // would overwrite the victim through the shared inode.
             members(l, {{"h", "../sentinel/victim", M::hardlink}, {"h", "pwned"}});
         },
         "Hard link h points outside"},
        {"absolute hard link",
         [](const Layout& l) {
             members(l, {{"h", l.sentinel + "/victim", M::hardlink}});
         },
         "Hard link h points outside"},
        {"device node",
         [](const Layout& l) {
             members(l, {{"null", "", M::char_device}});
         },
         "null is a device node"},
        {"FIFO",
         [](const Layout& l) {
             members(l, {{"pipe", "", M::fifo}});
         },
         "pipe is a device node, FIFO"},
        {"10 GiB claimed by a header in a truncated stream",
         [](const Layout& l) {
             testing_support::write_truncated_claim(l.archive, "big", 10ULL << 30, 4096);
         },
         "big"},
        {"corrupt gzip stream",
         [](const Layout& l) {
             // Incompressible members keep the gzip stream long, so its middle lies in compressed
             // data and not in a header or trailer.
             members(l, {{"one", noise(200000, 1)}, {"two", noise(200000, 2)}});
             std::string bytes = read_text_file(l.archive);
             for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) {
                 // XOR with a value other than zero changes each of the 64 bytes for certain;
                 // writing a fixed byte might leave some as they were.
                 bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
             }
             write_text_file(l.archive, bytes);
         },
         ""},
        {"gzip stream cut in half",
         [](const Layout& l) {
             members(l, {{"one", noise(200000, 1)}, {"two", noise(200000, 2)}});
             std::filesystem::resize_file(l.archive, std::filesystem::file_size(l.archive) / 2);
         },
         ""},
        {"plain tar cut between two members",
         [](const Layout& l) {
             // Header and data of "one" take 512 bytes each, so a cut at 1024 falls exactly
             // between two members. No member is incomplete, and only the missing end marker of
             // the tar format shows that something was lost.
             write_tar(l.archive, {{"one", std::string(512, 'a')}, {"two", "b"}},
                       Compression::none);
             std::filesystem::resize_file(l.archive, 1024);  // header and data of "one"
         },
         "without its end marker after member one"},
        {"empty file", [](const Layout& l) { write_text_file(l.archive, ""); }, ""},
        {"not an archive", [](const Layout& l) { write_text_file(l.archive, noise(5000, 3)); }, ""},
    };
    return cases;
}

TEST(ExtractArchive, HostileArchivesFailWithoutTouchingAnythingOutside) {
    const std::string cwd = std::filesystem::current_path().string();
    // Each case gets a new Layout, so neither unpacked files nor damage to a sentinel carry over
    // to the next.
    for (const HostileCase& c : hostile_cases()) {
        SCOPED_TRACE(c.title);
        Layout layout;
        c.build(layout);
        try {
            extract_archive(layout.archive, layout.dest);
            ADD_FAILURE() << "unpacked without failure";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.kind(), FailureKind::Archive);
            EXPECT_NE(std::string(failure.what()).find(c.message_part), std::string::npos)
                << failure.what();
        }
        layout.expect_sentinel_untouched();
        // An unpack that changes into its target must also come back when it fails, or relative
        // paths used later would mean something else.
        EXPECT_EQ(std::filesystem::current_path().string(), cwd);
    }
}

// Mode, owner, times and entries of a directory and of one directory in it.
struct DirState {
    explicit DirState(const std::string& dir) : dir(dir) {
        const struct stat top = lstat_of(dir), sub = lstat_of(dir + "/sub");
        values = {top.st_mode, top.st_uid, top.st_mtim.tv_sec,
                  sub.st_mode, sub.st_uid, sub.st_mtim.tv_sec};
        names = list_directory(dir);
    }
    bool operator==(const DirState& other) const {
        return values == other.values && names == other.names;
    }
    std::string dir;
    std::vector<long> values;
    std::vector<std::string> names;
};

// Runs in `dir` as the working directory, and comes back.
struct InDirectory {
    explicit InDirectory(const std::string& dir) : previous(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~InDirectory() { std::filesystem::current_path(previous); }
    std::filesystem::path previous;
};

// A directory with sub/, both 0700 and dated 2001, as a run's starting directory.
void make_dated_directory(const std::string& dir) {
    create_directories(dir + "/sub");
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    for (const std::string& path : {dir + "/sub", dir}) {
        ::chmod(path.c_str(), 0700);
        ::utimensat(AT_FDCWD, path.c_str(), old, 0);
    }
}

// Directory members whose mode and times the writer applies only at its end, after
// the unpack succeeded or failed: they must land in the unpack directory, and "./"
// must not reach the unpack directory itself.
TEST(ExtractArchive, ChangesNothingOutsideNorTheUnpackDirectoryItself) {
    using M = MemberType;
    // The starting directory has a sub/ of its own with mode 0700. If the delayed modes were
    // applied relative to the working directory, that one would become 0777 instead of the one
    // that was unpacked.
    const std::vector<TarMember> dirs = {{"./", "", M::directory, 0777},
                                         {"sub/", "", M::directory, 0777}};
    const auto with = [&](std::vector<TarMember> tail) {
        std::vector<TarMember> all = dirs;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    const struct {
        const char* title;
        std::vector<TarMember> members;
        Compression compression;
        long cut_at;  // > 0: the archive ends there
        bool fails;
    } cases[] = {
        {"whole archive", with({{"sub/f", "x"}, {".", "", M::directory, 0777}}), Compression::gzip,
         0, false},
        {"cut after the directories", with({{"one", std::string(512, 'a')}, {"two", "b"}}),
         Compression::none, 4 * 512, true},
        {"FIFO after the directories", with({{"pipe", "", M::fifo}}), Compression::gzip, 0, true},
        {"member . that is a file", with({{".", "x"}}), Compression::gzip, 0, true},
        {"././ and a file named ...", with({{"././", "", M::directory, 0777}, {"...", "x"}}),
         Compression::gzip, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        Layout layout;
        const std::string start = layout.root / "start";
        make_dated_directory(start);
        // Sets the mode explicitly, so the check for 0700 below does not depend on the umask under
        // which the directory was made.
        ASSERT_EQ(::chmod(layout.dest.c_str(), 0700), 0);
        write_tar(layout.archive, c.members, c.compression);
        if (c.cut_at > 0) {
            std::filesystem::resize_file(layout.archive, static_cast<uintmax_t>(c.cut_at));
        }
        const DirState before(start);
        {
            const InDirectory in(start);
            if (c.fails) {
                EXPECT_THROW(extract_archive(layout.archive, layout.dest), Failure);
            } else {
                extract_archive(layout.archive, layout.dest);
            }
        }
        EXPECT_TRUE(DirState(start) == before) << "the starting directory changed";
        const struct stat dest = lstat_of(layout.dest);
        // The archive asks for 0777 and its own date on "./", and neither may reach the unpack
        // directory. The check on sub/ below is the counterpart: its mode must be applied, even in
        // the cases that fail.
        EXPECT_EQ(dest.st_mode & 07777, 0700u);
        EXPECT_NE(dest.st_mtim.tv_sec, testing_support::MEMBER_MTIME);
        EXPECT_EQ(lstat_of(layout.dest + "/sub").st_mode & 07777, 0777u);
        layout.expect_sentinel_untouched();
    }
}

TEST(ExtractArchive, ControlCharactersInAMemberNameDoNotReachTheFailureText) {
    Layout layout;
    // The member is refused for its "../", and its name goes into the failure text. An unescaped
    // line break there would let the rest of the name pass for a log line of its own.
    write_tar(layout.archive, {{"../x\nINFO [SUCCESS] forged", "pwned"}});
    try {
        extract_archive(layout.archive, layout.dest);
        ADD_FAILURE() << "unpacked without failure";
    } catch (const Failure& failure) {
        EXPECT_EQ(std::string(failure.what()).find('\n'), std::string::npos) << failure.what();
    }
}

TEST(ExtractArchive, TarBombOfManyTinyFilesCompletes) {
    Layout layout;
    std::vector<TarMember> bomb;
    for (int i = 0; i < 20000; ++i) {
        bomb.push_back({"f" + std::to_string(i), "x"});
    }
    write_tar(layout.archive, bomb);

    extract_archive(layout.archive, layout.dest);

    EXPECT_EQ(list_directory(layout.dest).size(), 20000u);
    layout.expect_sentinel_untouched();
}

// An xz stream whose block asks for a 512 MiB dictionary (a few hundred bytes of
// package) is refused before the decoder takes the memory; zstd, whose frames may
// ask for windows of up to 2 GiB, is not read at all.
TEST(ExtractArchive, DecodersOtherThanGzipAreBoundedInMemory) {
    Layout layout;
    write_tar(layout.archive, {{"velmora", "x"}}, Compression::xz);
    // The xz format stores the dictionary size as a small code; an even code n stands for 2^(n/2 +
    // 12) bytes, so 34 gives 2^29, which is 512 MiB. The data itself needs far less, so only the
    // claim is large.
    const std::string xz = with_xz_dictionary(read_text_file(layout.archive), 34);  // 512 MiB
    write_text_file(layout.archive, xz);
    try {
        extract_archive(layout.archive, layout.dest);
        ADD_FAILURE() << "unpacked";
    } catch (const Failure& failure) {
        EXPECT_NE(std::string(failure.what()).find("the xz stream needs more than 80 MiB"),
                  std::string::npos)
            << failure.what();
    }

    // Writes over the xz package at the same path. Neither package may unpack, so the final check
    // for the member covers both.
    write_tar(layout.archive, {{"velmora", "x"}}, Compression::zstd);
    EXPECT_THROW(extract_archive(layout.archive, layout.dest), Failure);
    EXPECT_FALSE(path_exists(layout.dest + "/velmora"));
}

// The copies into the install directory would write its holes out as zeros: a sparse
// member is refused before anything of it is written.
TEST(ExtractArchive, SparseMemberIsRefused) {
    Layout layout;
    const std::string source = layout.root / "src";
    create_directories(source);
    write_text_file(source + "/huge", "");
    // Growing an empty file allocates no blocks, so this is one hole of 10 GiB and the package
    // stays tiny. The size is the 10737418240 that the failure text must name.
    std::filesystem::resize_file(source + "/huge", 10ULL << 30);
    const std::string command =
        "/usr/bin/tar --sparse -czf " + layout.archive + " -C " + source + " huge";
    ASSERT_EQ(std::system(command.c_str()), 0);

    try {
        extract_archive(layout.archive, layout.dest);
        ADD_FAILURE() << "unpacked";
    } catch (const Failure& failure) {
        EXPECT_EQ(std::string(failure.what()),
                  "Member huge is a sparse file (10737418240 bytes with holes); sparse members "
                  "are refused");
    }
    EXPECT_FALSE(path_exists(layout.dest + "/huge"));
}

// Plain files at the top are written by the unpack itself, everything else by the
// disk writer: both must leave what tar leaves (content, mode, modification time
// to the nanosecond), a member given twice included.
TEST(ExtractArchive, FilesAreLaidOutAsTarLaysThem) {
    Layout layout;
    // The leading "./" has to be dropped for the file to count as one at the top, and the
    // nanoseconds reveal a writer that keeps whole seconds only.
    TarMember stamped{"./stamped", "#!/bin/sh\n", MemberType::file, 0755};
    stamped.mtime_nsec = 123456789;
    write_tar(layout.archive, {{"plain", "a", MemberType::file, 0644},
                               stamped,
                               {"empty", "", MemberType::file, 0600},
                               {"unreadable", "x", MemberType::file, 0000},
                               {"setuid", "s", MemberType::file, 04755},
                               {"large", noise(300000, 7), MemberType::file, 0640},
                               {"twice", "first", MemberType::file, 0644},
                               {"twice", "second", MemberType::file, 0600},
                               {"dir", "", MemberType::directory, 0755},
                               {"dir/inner", "i", MemberType::file, 0644}});
    const std::string reference = layout.root / "reference";
    create_directories(reference);
    // The p option makes tar apply the archived modes without the umask, so the comparison below
    // does not depend on the environment of the test run.
    const std::string command = "/usr/bin/tar -xpf " + layout.archive + " -C " + reference;
    ASSERT_EQ(std::system(command.c_str()), 0);

    extract_archive(layout.archive, layout.dest);

    // The archive holds no access times: the unpack's start, in whole seconds, stands
    // in. Looked at first: reading a file may move its access time.
    EXPECT_EQ(lstat_of(layout.dest + "/stamped").st_atim.tv_nsec, 0);
    for (const char* name :
         {"plain", "stamped", "empty", "unreadable", "setuid", "large", "twice", "dir/inner"}) {
        SCOPED_TRACE(name);
        const struct stat ours = lstat_of(layout.dest + "/" + name);
        const struct stat tars = lstat_of(reference + "/" + name);
        EXPECT_EQ(read_text_file(layout.dest + "/" + name), read_text_file(reference + "/" + name));
        // Compares the full mode, so the file type and the setuid bit of "setuid" are covered
        // along with the permissions.
        EXPECT_EQ(ours.st_mode, tars.st_mode);
        EXPECT_EQ(ours.st_mtim.tv_sec, tars.st_mtim.tv_sec);
        EXPECT_EQ(ours.st_mtim.tv_nsec, tars.st_mtim.tv_nsec);
    }
    // Agreeing with tar is not enough to show which member won, so the rule is stated outright:
    // the later of two members with the same name replaces the earlier one.
    EXPECT_EQ(read_text_file(layout.dest + "/twice"), "second");
}

}  // namespace
}  // namespace velmora::platform
