#include "release/package.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "core/targets.hpp"
#include "platform/atomic_copy.hpp"
#include "platform/failure.hpp"
#include "platform/fs.hpp"
#include "platform/temporary_files.hpp"
#include "support/archive_builder.hpp"
#include "support/aws_test_support.hpp"
#include "support/rename_watch.hpp"
#include "support/s3_peer.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using platform::list_directory;
using namespace testing_support;

// The built-in row of `name`, installing into `local_path` instead.
Target installing_into(const std::string& name, const std::string& local_path) {
    Target target = *find_target(TARGETS, name);
    target.local_path = local_path;
    return target;
}

// A run's surroundings: the install log in the root, scratch directories made on
// demand, and an install directory that does not exist yet.
struct Layout {
    TempDir root;
    std::string install = root / "opt/quarn-velmora/";
    Target target = installing_into("velmora", install);

    Layout() { testing_support::start_log_in(root.path()); }

    // Puts the package of `version` where the download would, and installs it.
    void install_package(const std::string& version, const std::vector<TarMember>& members,
                         const Target& into) const {
        const std::string scratch = root / ("scratch-" + version);
        platform::create_directories(scratch);
        const std::string archive = scratch + "/package-" + version + ".tar.gz";
        write_tar(archive, members);
        unpack_and_copy_package(archive, scratch, into, version);
    }
    void install_package(const std::string& version, const std::vector<TarMember>& members) const {
        install_package(version, members, target);
    }
    std::vector<std::string> lines() const { return log_lines(root.path()); }
};

mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

std::set<std::string> entries(const std::string& dir) {
    const auto names = list_directory(dir);
    return {names.begin(), names.end()};
}

// The names that "[Unpack] Copied <name> to <dir><name>" lines report, checking each path.
std::set<std::string> copied_names(const std::vector<std::string>& lines, const std::string& dir) {
    std::set<std::string> names;
    const std::string head = "INFO [Unpack] Copied ";
    for (const std::string& line : lines) {
        if (line.rfind(head, 0) == 0) {
            const std::string rest = line.substr(head.size());
            const std::string name = rest.substr(0, rest.find(" to "));
            EXPECT_EQ(rest, name + " to " + dir + name);
            names.insert(name);
        }
    }
    return names;
}

const std::vector<TarMember> FLAT = {
    {"velmora", "#!/bin/sh\necho 2.3.0\n", MemberType::file, 0644},
    {"velmora.service", "[Service]\n", MemberType::file, 0644},
    {"velmora.version", "2.3.0\n", MemberType::file, 0640},
    {".env", "KEY=1\n", MemberType::file, 0600},
    {"current.version", "velmora.version", MemberType::symlink},
};

TEST(UnpackAndCopyPackage, LaysAFlatPackageIntoTheInstallDirectory) {
    Layout layout;
    platform::create_directories(layout.install);
    // Every file, the executable too, has its final mode when it takes its name.
    EXPECT_EQ(testing_support::changed_after_rename(layout.install,
                                                    [&] { layout.install_package("2.3.0", FLAT); }),
              std::set<std::string>{});

    const std::string& d = layout.install;
    const std::set<std::string> expected = {"velmora",
                                            "velmora.service",
                                            "velmora.version",
                                            ".env",
                                            "current.version",
                                            "package-2.3.0.tar.gz",
                                            ".velmora-installer.velmora.installing"};
    EXPECT_EQ(entries(d), expected);
    // Every file is in place; the units and the activation are still to come.
    EXPECT_EQ(read_text_file(d + ".velmora-installer.velmora.installing"), "activation\n2.3.0\n");
    EXPECT_EQ(read_text_file(d + "velmora"), "#!/bin/sh\necho 2.3.0\n");
    EXPECT_EQ(read_text_file(d + ".env"), "KEY=1\n");
    EXPECT_EQ(mode_of(d + "velmora") & 07777, 0755u);
    EXPECT_EQ(mode_of(d + "velmora.service") & 07777, 0644u);
    EXPECT_EQ(mode_of(d + "velmora.version") & 07777, 0640u);
    EXPECT_EQ(mode_of(d + ".env") & 07777, 0600u);
    EXPECT_TRUE(S_ISREG(mode_of(d + "current.version"))) << "a link is copied as its target";
    EXPECT_EQ(read_text_file(d + "current.version"), "2.3.0\n");
    struct stat st {};
    ASSERT_EQ(::stat((d + "velmora.service").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, testing_support::MEMBER_MTIME);

    const auto lines = layout.lines();
    ASSERT_EQ(lines.size(), expected.size() + 1);  // the record is not logged as copied
    EXPECT_EQ(lines.front(),
              "INFO [Unpack] Unpacked tarball to " + (layout.root / "scratch-2.3.0"));
    std::set<std::string> copied = expected;
    copied.erase(".velmora-installer.velmora.installing");
    EXPECT_EQ(copied_names(lines, d), copied);
    EXPECT_EQ(lines.back(), "INFO [Unpack] Set executable permission on " + d + "velmora");
}

TEST(UnpackAndCopyPackage, ALaterVersionOverwritesAndKeepsWhatItLacks) {
    Layout layout;
    layout.install_package("2.3.0", FLAT);
    layout.install_package("2.4.0", {{"velmora", "new"}, {"velmora.version", "2.4.0\n"}});

    const std::string& d = layout.install;
    EXPECT_TRUE(platform::path_exists(d + "package-2.3.0.tar.gz"));
    EXPECT_TRUE(platform::path_exists(d + "package-2.4.0.tar.gz"));
    EXPECT_EQ(read_text_file(d + "velmora"), "new");
    EXPECT_EQ(mode_of(d + "velmora") & 07777, 0755u);
    EXPECT_EQ(read_text_file(d + "velmora.version"), "2.4.0\n");
    EXPECT_EQ(read_text_file(d + "velmora.service"), "[Service]\n");
}

// A run killed between two files must not leave a version file that claims the
// install complete.
TEST(UnpackAndCopyPackage, VersionFileComesLast) {
    Layout layout;
    const std::string& d = layout.install;
    // Stored first: in creation or reverse creation order the listing does not put it last.
    layout.install_package("2.3.0", {{"velmora.version", "2.3.0\n"},
                                     {"velmora", "x"},
                                     {"velmora-updater", "u"},
                                     {"data.bin", "d"}});

    std::vector<std::string> copied;
    for (const std::string& line : layout.lines()) {
        if (line.rfind("INFO [Unpack] Copied ", 0) == 0) {
            copied.push_back(line);
        }
    }
    ASSERT_EQ(copied.size(), 5u);
    EXPECT_EQ(copied.back(), "INFO [Unpack] Copied velmora.version to " + d + "velmora.version");
}

// The install directory holds the installer's own files beside the package's: a
// member of such a name fails the unpack before any copy; names merely alike pass.
TEST(UnpackAndCopyPackage, MembersNamedLikeTheInstallersOwnFilesAreRefused) {
    const struct {
        const char* name;
        bool refused;
    } cases[] = {
        {"install.log", true},
        {"./install.log", true},
        {"install_error-2026-01-02_03-04-05.log", true},
        {".velmora-installer.velmora.installing", true},
        {".velmora-installer.velmora.lock", true},
        {".notes.velmora-installer-tmp.Ab12Cd", true},
        {"package-2.3.0.tar.gz", true},  // the downloaded archive's own name
        {"install_error-notes.log", false},
        {"install_error-2026-01-02.log", false},
        {"package-2.3.0.tar", false},
        {".velmora-installer", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Layout layout;
        try {
            layout.install_package("2.3.0", {{"velmora", "x"}, {c.name, "forged"}});
            EXPECT_FALSE(c.refused) << "installed";
        } catch (const Failure& failure) {
            EXPECT_TRUE(c.refused) << failure.what();
            EXPECT_EQ(failure.kind(), FailureKind::Archive) << failure.what();
            EXPECT_FALSE(platform::path_exists(layout.install));
        }
    }
}

TEST(UnpackAndCopyPackage, PackageWithoutTheExecutableSetsNoMode) {
    Layout layout;
    layout.install_package("2.3.0", {{"velmora-updater", "x"}, {"notes.txt", "n"}});

    EXPECT_EQ(mode_of(layout.install + "velmora-updater") & 07777, 0644u);
    for (const std::string& line : layout.lines()) {
        EXPECT_EQ(line.find("Set executable"), std::string::npos) << line;
    }
}

TEST(UnpackAndCopyPackage, TopLevelFolderFailsTheInstallBeforeAnyFileChanges) {
    Layout layout;
    platform::create_directories(layout.install);
    write_text_file(layout.install + "a", "old a");
    const std::vector<TarMember> members = {
        {"a", "1"},        {"b", "2"}, {"c", "3"},      {"lib", "", MemberType::directory, 0755},
        {"lib/x.so", "4"}, {"d", "5"}, {"velmora", "6"}};
    try {
        layout.install_package("2.3.0", members);
        ADD_FAILURE() << "a top-level folder was copied";
    } catch (const Failure& failure) {
        EXPECT_NE(std::string(failure.what()).find("lib"), std::string::npos) << failure.what();
    }
    // Whatever the listing order, the folder is met while the files are staged: the
    // install directory holds what it held, with no record and no staged file.
    EXPECT_EQ(entries(layout.install), std::set<std::string>{"a"});
    EXPECT_EQ(read_text_file(layout.install + "a"), "old a");
    EXPECT_EQ(copied_names(layout.lines(), layout.install), std::set<std::string>{});
}

TEST(UnpackAndCopyPackage, HostilePackageCopiesNothing) {
    Layout layout;
    EXPECT_THROW(layout.install_package("2.3.0", {{"velmora", "x"}, {"../escape", "y"}}), Failure);

    EXPECT_FALSE(platform::path_exists(layout.install));
    EXPECT_FALSE(platform::path_exists(layout.root / "escape"));
    EXPECT_TRUE(layout.lines().empty());
}

TEST(UnpackAndCopyPackage, ReplacesARunningExecutableAndALinkInsteadOfWritingThroughThem) {
    Layout layout;
    const std::string& d = layout.install;
    platform::create_directories(d);
    platform::copy_file_replacing("/bin/sleep", d + "velmora");
    const std::string elsewhere = layout.root / "elsewhere";
    write_text_file(elsewhere, "untouched");
    ::chmod(elsewhere.c_str(), 0600);
    ASSERT_EQ(::symlink(elsewhere.c_str(), (d + "velmora.service").c_str()), 0);

    pid_t running = 0;
    const std::string program = d + "velmora";
    char* const argv[] = {const_cast<char*>("velmora"), const_cast<char*>("60"), nullptr};
    ASSERT_EQ(::posix_spawn(&running, program.c_str(), nullptr, nullptr, argv, environ), 0);
    // The fixture holds what it should: the running file cannot be written in place.
    EXPECT_EQ(::open(program.c_str(), O_WRONLY | O_CLOEXEC), -1);
    EXPECT_EQ(errno, ETXTBSY);

    layout.install_package("2.3.0", FLAT);

    ::kill(running, SIGKILL);
    ::waitpid(running, nullptr, 0);
    EXPECT_EQ(read_text_file(d + "velmora"), "#!/bin/sh\necho 2.3.0\n");
    EXPECT_TRUE(S_ISREG(mode_of(d + "velmora.service")));
    EXPECT_EQ(read_text_file(d + "velmora.service"), "[Service]\n");
    EXPECT_EQ(read_text_file(elsewhere), "untouched");
    EXPECT_EQ(mode_of(elsewhere) & 07777, 0600u);
}

// The executable is the file named after the target, wherever the row installs.
TEST(UnpackAndCopyPackage, TheUpdaterRowMakesTheUpdaterExecutable) {
    Layout layout;
    const std::string updater_dir = layout.root / "updater/";
    layout.install_package("1.0.0", {{"velmora-updater", "u"}, {"velmora", "s"}},
                           installing_into("velmora-updater", updater_dir));
    EXPECT_EQ(mode_of(updater_dir + "velmora-updater") & 07777, 0755u);
    EXPECT_EQ(mode_of(updater_dir + "velmora") & 07777, 0644u);
    EXPECT_EQ(layout.lines().back(),
              "INFO [Unpack] Set executable permission on " + updater_dir + "velmora-updater");
}

TEST(DownloadAndUnpackTarball, VersionThatWouldLeaveTheScratchDirectoryFailsBeforeDownloading) {
    Layout layout;
    const std::vector<std::string> versions = {"../../etc", "2.3/../x", ".", "..",
                                               std::string("2.3\0x", 5)};
    for (const std::string& version : versions) {
        SCOPED_TRACE(version);
        try {
            download_and_unpack_tarball("bucket", layout.target, version);
            ADD_FAILURE() << "accepted";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.kind(), FailureKind::Package);
        }
    }
    EXPECT_TRUE(layout.lines().empty());
    EXPECT_FALSE(platform::path_exists(layout.install));
}

// The whole operation against a real S3 peer on loopback, with the scratch directories
// made in a temporary directory of the test's own.
class DownloadFromBucket : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { peer = new testing_support::S3Peer(); }
    static void TearDownTestSuite() {
        delete peer;
        peer = nullptr;
    }
    void SetUp() override {
        platform::create_directories(tmp);
        env.set({{"AWS_ACCESS_KEY_ID", "S3RVER"},
                 {"AWS_SECRET_ACCESS_KEY", "S3RVER"},
                 {"AWS_REGION", "us-east-1"},
                 {"AWS_ENDPOINT_URL_S3", peer->endpoint()},
                 {"TMPDIR", tmp}});
    }
    void download(const std::string& version) {
        // A client of its own for each download: each test points it elsewhere.
        download_and_unpack_tarball(peer->bucket(), layout.target, version,
                                    platform::s3::create_s3_client());
    }

    static testing_support::S3Peer* peer;
    Layout layout;
    std::string tmp = layout.root / "tmp";
    testing_support::AwsEnvGuard env{layout.root.path()};
};
testing_support::S3Peer* DownloadFromBucket::peer = nullptr;

TEST_F(DownloadFromBucket, InstallsThePackageAndRemovesTheScratchDirectory) {
    const std::string archive = layout.root / "upload.tar.gz";
    write_tar(archive, FLAT);
    peer->put_object("velmora/velmora-2.3.0.tar.gz", read_text_file(archive));

    download("2.3.0");

    const auto lines = layout.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "INFO [S3] Downloading tarball s3://" + peer->bucket() +
                            "/velmora/velmora-2.3.0.tar.gz");
    EXPECT_EQ(lines[1].rfind("INFO [Unpack] Unpacked tarball to " + tmp + "/", 0), 0u) << lines[1];
    EXPECT_EQ(read_text_file(layout.install + "package-2.3.0.tar.gz"), read_text_file(archive));
    EXPECT_EQ(mode_of(layout.install + "velmora") & 07777, 0755u);
    EXPECT_TRUE(list_directory(tmp).empty());
}

TEST_F(DownloadFromBucket, FailureLeavesNoScratchDirectoryAndCopiesNothing) {
    const std::string hostile = layout.root / "hostile.tar.gz";
    write_tar(hostile, {{"velmora", "x"}, {"../escape", "y"}});
    peer->put_object("velmora/velmora-6.6.6.tar.gz", read_text_file(hostile));
    peer->put_object("velmora/velmora-7.7.7.tar.gz", "not an archive");
    const struct {
        const char* version;
        FailureKind kind;
    } cases[] = {{"9.9.9", FailureKind::S3},
                 {"6.6.6", FailureKind::Archive},
                 {"7.7.7", FailureKind::Archive}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        try {
            download(c.version);
            ADD_FAILURE() << "installed";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.kind(), c.kind) << failure.what();
        }
        EXPECT_TRUE(list_directory(tmp).empty());
        // The install directory holds the partial download; nothing of it is kept.
        EXPECT_EQ(list_directory(layout.install), std::vector<std::string>{});
        EXPECT_FALSE(platform::path_exists(layout.root / "escape"));
    }
}

// The unpacked files are staged where they were unpacked, their directory moved beside
// the install directory's files: a failure before the first file is put in place
// still leaves the install directory as it was and no temporary anywhere.
TEST_F(DownloadFromBucket, AFailureAfterTheUnpackedFilesMovedLeavesNothingBehind) {
    const std::string archive = layout.root / "upload.tar.gz";
    // No link: a link's target would have to stay in the scratch directory.
    write_tar(archive, std::vector<TarMember>(FLAT.begin(), FLAT.end() - 1));
    peer->put_object("velmora/velmora-2.3.0.tar.gz", read_text_file(archive));
    platform::create_directories(layout.install + "velmora.service/in-the-way");
    write_text_file(layout.install + "velmora", "old");

    try {
        download("2.3.0");
        ADD_FAILURE() << "installed";
    } catch (const Failure& failure) {
        // Named by its staged path: the unpacked files had moved.
        EXPECT_NE(std::string(failure.what())
                      .find(layout.install + platform::temporary_prefix("velmora") + "stage."),
                  std::string::npos)
            << failure.what();
    }

    EXPECT_TRUE(list_directory(tmp).empty());
    std::vector<std::string> left = list_directory(layout.install);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"velmora", "velmora.service"}));
    EXPECT_EQ(read_text_file(layout.install + "velmora"), "old");
    EXPECT_TRUE(platform::is_directory(layout.install + "velmora.service/in-the-way"));
}

// Noise gzip cannot shrink, so the archive is far longer than where the front cuts.
std::string noise(size_t size, uint32_t seed) {
    std::string data(size, '\0');
    for (char& c : data) {
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        c = static_cast<char>(seed & 0xff);
    }
    return data;
}

// Scratch directories left in `dir` (the fault front keeps its own files there).
std::vector<std::string> scratch_dirs_in(const std::string& dir) {
    std::vector<std::string> left;
    for (const std::string& name : list_directory(dir)) {
        if (name.rfind(platform::temporary_prefix("velmora") + "package.", 0) == 0) {
            left.push_back(name);
        }
    }
    return left;
}

// The archive is unpacked while it downloads: a transfer that breaks, resumes, starts
// over or fails its checksum must still install exactly the final package.
// The run's starting directory, as the unpack must leave it: mode, mtime, entries.
struct StartDirectory {
    explicit StartDirectory(const std::string& dir)
        : dir(dir), previous(std::filesystem::current_path()) {
        platform::create_directories(dir + "/sub");
        const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        ::chmod(dir.c_str(), 0700);
        ::utimensat(AT_FDCWD, dir.c_str(), old, 0);
        before = state();
        std::filesystem::current_path(dir);
    }
    ~StartDirectory() { std::filesystem::current_path(previous); }
    std::string state() const {
        struct stat st {};
        ::lstat(dir.c_str(), &st);
        std::string text = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec);
        for (const std::string& name : list_directory(dir)) {
            text += " " + name;
        }
        return text;
    }
    std::string dir;
    std::filesystem::path previous;
    std::string before;
};

TEST_F(DownloadFromBucket, UnpacksTheFinalBytesWhenTheTransferBreaksOrStartsOver) {
    // The "./" member's mode and times belong to no directory of the run.
    const StartDirectory start(layout.root / "start");
    const std::vector<TarMember> members = {{"./", "", MemberType::directory, 0777},
                                            {"velmora", noise(300000, 7), MemberType::file, 0644},
                                            {"data.bin", noise(200000, 9), MemberType::file, 0600}};
    const std::string archive = layout.root / "upload.tar.gz";
    write_tar(archive, members);
    peer->put_object("velmora/velmora-3.0.0.tar.gz", read_text_file(archive));
    const nlohmann::json cut = {{"do", "cut"}, {"after", 100000}};
    const std::vector<std::pair<std::string, nlohmann::json>> cases = {
        {"resumed", nlohmann::json::array({cut})},
        {"started over", nlohmann::json::array({cut, {{"do", "ignore_range"}}})},
        {"checksum mismatch",
         nlohmann::json::array({{{"do", "checksum"}, {"alg", "crc32"}, {"value", "AAAAAA=="}}})},
    };
    for (const auto& [name, plan] : cases) {
        SCOPED_TRACE(name);
        const testing_support::S3FaultFront front(peer->endpoint(), plan.dump());
        ::setenv("AWS_ENDPOINT_URL_S3", front.endpoint().c_str(), 1);
        platform::remove_tree_quietly(layout.install);

        download("3.0.0");

        EXPECT_EQ(front.requests().size(), 2u) << front.errors();
        EXPECT_EQ(read_text_file(layout.install + "velmora"), members[1].data);
        EXPECT_EQ(read_text_file(layout.install + "data.bin"), members[2].data);
        EXPECT_EQ(mode_of(layout.install + "data.bin") & 07777, 0600u);
        EXPECT_EQ(read_text_file(layout.install + "package-3.0.0.tar.gz"), read_text_file(archive));
        EXPECT_EQ(entries(layout.install).size(), 4u);  // the install record too
        EXPECT_TRUE(scratch_dirs_in(tmp).empty());
    }
    // A transfer that keeps breaking fails as a download, with the unpacker stopped.
    const testing_support::S3FaultFront front(peer->endpoint(),
                                              nlohmann::json::array({cut, cut, cut}).dump());
    ::setenv("AWS_ENDPOINT_URL_S3", front.endpoint().c_str(), 1);
    platform::remove_tree_quietly(layout.install);
    try {
        download("3.0.0");
        ADD_FAILURE() << "installed";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.kind(), FailureKind::S3) << failure.what();
    }
    // What arrived stays for the next run: a prefix of the object, and its state.
    const std::string partial = layout.install + ".velmora-installer.velmora.partial";
    std::vector<std::string> kept = list_directory(layout.install);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{".velmora-installer.velmora.partial",
                                              ".velmora-installer.velmora.partial-state"}));
    const std::string prefix = read_text_file(partial);
    EXPECT_GE(prefix.size(), 100000u);
    EXPECT_TRUE(read_text_file(archive).rfind(prefix, 0) == 0);
    EXPECT_TRUE(scratch_dirs_in(tmp).empty());
    EXPECT_EQ(start.state(), start.before);
}

}  // namespace
}  // namespace velmora
