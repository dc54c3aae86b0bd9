// A file written under a temporary name and renamed over its destination.
#include "platform/atomic_file.hpp"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/cleanup.hpp"
#include "platform/failure.hpp"
#include "platform/fs.hpp"
#include "platform/temporary_files.hpp"
#include "support/temp_dir.hpp"

namespace velmora::platform {
namespace {

using namespace testing_support;

// A fixed umask for the modes a test expects; the old one comes back afterwards.
class Umask {
  public:
    // umask() sets the new mask and returns the previous one, so a single call both applies and
    // saves. The mask belongs to the whole process, not to this object.
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }

  private:
    mode_t old_;
};

TEST(AtomicFile, CommitPutsTheWholeFileInPlaceUnderTheDestinationsName) {
    TempDir dir;
    // The guard needs a name: an unnamed temporary would restore the old mask at the end of this
    // statement, before any file is created.
    const Umask umask(022);
    write_text_file(dir / "dst", "old");
    // Each pair is the requested mode and the mode left after the umask: 0666 & ~022 gives 0644,
    // while 0600 has no bits in 022 and stays as it is.
    for (const auto& [create_mode, expected] :
         {std::pair<mode_t, mode_t>{0600, 0600}, std::pair<mode_t, mode_t>{0666, 0644}}) {
        AtomicFile file(dir / "dst", create_mode);
        const std::string tmp = file.path();
        EXPECT_EQ(parent_directory(tmp), dir.path());
        EXPECT_EQ(file_name(tmp).rfind(".dst.velmora-installer-tmp.", 0), 0u) << tmp;
        EXPECT_TRUE(is_temporary_copy_name(file_name(tmp))) << tmp;
        EXPECT_TRUE(is_registered_cleanup_path(tmp));
        EXPECT_EQ(mode_of(tmp), expected);
        write_all(file.fd(), "new", 3, tmp);
        // Until commit() the destination must still show its old content, even though the new
        // bytes are already written.
        EXPECT_EQ(read_text_file(dir / "dst"), "old");

        file.commit();
        EXPECT_EQ(read_text_file(dir / "dst"), "new");
        EXPECT_EQ(mode_of(dir / "dst"), expected);
        EXPECT_FALSE(path_exists(tmp));
        EXPECT_FALSE(is_registered_cleanup_path(tmp));
        // Puts the old content back, which the next round's check before commit() relies on.
        write_text_file(dir / "dst", "old");
    }
    EXPECT_EQ(list_directory(dir.path()), std::vector<std::string>{"dst"});
}

// Staged files move around (a growing batch); each is removed exactly once, by its
// last owner, unless it was committed.
TEST(AtomicFile, UncommittedFilesAreRemovedByTheirLastOwner) {
    TempDir dir;
    std::vector<std::string> paths;
    {
        // No reserve(), so the vector reallocates as it grows and moves the earlier elements; the
        // destructor of a moved-from element must not remove the file.
        std::vector<AtomicFile> files;
        for (int i = 0; i < 20; ++i) {
            files.emplace_back(dir / ("f" + std::to_string(i)));
            paths.push_back(files.back().path());
        }
        // The rename takes the temporary name away, so paths[3] is the one path expected to be
        // gone while the batch is still alive.
        files[3].commit();
        for (const std::string& path : paths) {
            EXPECT_EQ(path_exists(path), path != paths[3]) << path;
        }
    }
    EXPECT_EQ(list_directory(dir.path()), std::vector<std::string>{"f3"});
    for (const std::string& path : paths) {
        EXPECT_FALSE(is_registered_cleanup_path(path)) << path;
    }
}

TEST(AtomicFile, LongNamesAreCutToAValidFileName) {
    TempDir dir;
    // NAME_MAX is the longest name one path component may have, so adding the temporary prefix to
    // the full name would exceed it.
    const std::string long_name(NAME_MAX, 'n');
    AtomicFile file(dir / long_name);
    EXPECT_LE(file_name(file.path()).size(), static_cast<size_t>(NAME_MAX));
    EXPECT_TRUE(is_temporary_copy_name(file_name(file.path())));
}

// Failures carry the kind and words their user chose, then the system's reason.
TEST(AtomicFile, FailuresNameTheDestinationAndTheReason) {
    TempDir dir;
    const std::string missing = dir / "missing/dst";
    try {
        AtomicFile file(missing);
        FAIL() << "created in a missing directory";
    } catch (const Failure& f) {
        EXPECT_EQ(f.kind(), FailureKind::FileSystem);
        EXPECT_EQ(std::string(f.what()),
                  "Cannot create a temporary file for " + missing + ": No such file or directory");
    }

    // A non-empty directory at the destination: the rename fails.
    const std::string occupied = dir / "occupied";
    create_directories(occupied + "/inside");
    std::string tmp;
    try {
        AtomicFile file(occupied, 0666,
                        {FailureKind::S3, "", "Cannot rename the download to " + occupied});
        // Kept outside the try block because unwinding destroys the file before the handler runs.
        tmp = file.path();
        file.commit();
        FAIL() << "renamed over a directory";
    } catch (const Failure& f) {
        EXPECT_EQ(f.kind(), FailureKind::S3);
        EXPECT_EQ(
            std::string(f.what()).rfind("Cannot rename the download to " + occupied + ": ", 0), 0u)
            << f.what();
    }
    // A non-empty path shows that construction succeeded and the failure came from commit(); with
    // an empty one the next check would prove nothing.
    EXPECT_FALSE(tmp.empty());
    EXPECT_FALSE(path_exists(tmp));
    EXPECT_TRUE(is_directory(occupied + "/inside"));
}

}  // namespace
}  // namespace velmora::platform
