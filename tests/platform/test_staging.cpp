// Two-phase copies into a directory: nothing changes there while files are staged,
// then every file takes its place whole, with its mode and times.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/cleanup.hpp"
#include "platform/copy_batch.hpp"
#include "platform/disk_space.hpp"
#include "platform/failure.hpp"
#include "platform/fs.hpp"
#include "platform/temporary_files.hpp"
#include "support/temp_dir.hpp"

namespace velmora::platform {
namespace {

using namespace testing_support;

// A source and a destination directory holding files of the same names. Source files say "new fN"
// and destination files "old fN", so the content tells which one is in place.
struct Tree {
    // Has to be declared before src and dst, whose initialisers use it.
    TempDir dir;
    std::string src = dir / "src";
    std::string dst = dir / "dst";
    size_t count;

    // `count` files; a directory in place of file `bad_at`'s source.
    explicit Tree(size_t n, size_t bad_at = SIZE_MAX) : count(n) {
        create_directories(src);
        create_directories(dst);
        for (size_t i = 0; i < count; ++i) {
            const std::string name = this->name(i);
            // A directory cannot be staged as a file, so staging fails at exactly this index while
            // the other sources are good.
            if (i == bad_at) {
                create_directories(src + "/" + name);
            } else {
                write_text_file(src + "/" + name, "new " + name);
                ::chmod((src + "/" + name).c_str(), 0600 | (i % 2 ? 0100 : 0));
                // The first entry is the access time, the second the modification time, which
                // differs per file: f7 gets 2007 seconds. Set after the content is written,
                // because writing would change it again. Modes alternate as well, 0600 for even
                // and 0700 for odd files.
                const struct timespec times[2] = {{1000, 0}, {static_cast<time_t>(2000 + i), 5}};
                ::utimensat(AT_FDCWD, (src + "/" + name).c_str(), times, 0);
            }
            write_text_file(dst + "/" + name, "old " + name);
        }
    }
    static std::string name(size_t i) { return "f" + std::to_string(i); }
    void expect_all(const std::string& age) const {
        for (size_t i = 0; i < count; ++i) {
            EXPECT_EQ(read_text_file(dst + "/" + name(i)), age + " " + name(i));
        }
        // The staging directory lies inside dst, so one left behind would be an extra entry. Call
        // this only after the StagingDirectory has gone out of scope.
        EXPECT_EQ(list_directory(dst).size(), count) << "a temporary is left";
    }
};

TEST(StagingDirectory, ChangesNothingUntilPutInPlaceThenEveryFileWithModeAndTimes) {
    // The two barriers must lead to the same visible result.
    for (const Barrier barrier : {Barrier::file_system, Barrier::each_file}) {
        Tree tree(1100);
        {
            StagingDirectory stage(tree.dst, "owner");
            EXPECT_EQ(parent_directory(stage.path()), tree.dst);
            for (size_t i = 0; i < tree.count; ++i) {
                // Files with an even index are given up by the caller, so their sources may go;
                // nullopt keeps the mode of the source.
                stage.stage(tree.src + "/" + Tree::name(i), Tree::name(i), i % 2 == 0,
                            std::nullopt);
            }
            // Comes before the first put_in_place, so that no name in the destination points to
            // content that is not yet on disk.
            stage.make_durable(barrier);
            for (size_t i = 0; i < tree.count; ++i) {
                EXPECT_EQ(read_text_file(tree.dst + "/" + Tree::name(i)), "old " + Tree::name(i));
            }
            for (size_t i = 0; i < tree.count; ++i) {
                stage.put_in_place(Tree::name(i));
            }
        }
        tree.expect_all("new");
        for (size_t i = 0; i < tree.count; ++i) {
            const std::string path = tree.dst + "/" + Tree::name(i);
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u | (i % 2 ? 0100u : 0u));
            EXPECT_EQ(st.st_mtim.tv_sec, static_cast<time_t>(2000 + i));
            // The source of f0 is gone and that of f1 is still there, matching the flag given to
            // stage.
            EXPECT_EQ(path_exists(tree.src + "/" + Tree::name(i)), i % 2 == 1);
        }
    }
}

TEST(StagingDirectory, AFailureWhileStagingLeavesEveryFileOldAndNoTemporary) {
    // The first file, one in the middle, the last.
    for (const size_t bad_at : {size_t{0}, size_t{550}, size_t{1099}}) {
        SCOPED_TRACE(bad_at);
        Tree tree(1100, bad_at);
        {
            StagingDirectory stage(tree.dst, "owner");
            // The first failure ends the whole loop. With bad_at 1099, the 1099 files before it
            // are already staged and have to be cleared away too.
            EXPECT_THROW(
                {
                    for (size_t i = 0; i < tree.count; ++i) {
                        stage.stage(tree.src + "/" + Tree::name(i), Tree::name(i), true,
                                    std::nullopt);
                    }
                },
                Failure);
        }
        // Nothing was put in place, so leaving the scope must have removed the staged files and
        // touched nothing else.
        tree.expect_all("old");
    }
}

TEST(StagingDirectory, RefusesADirectoryAtTheDestination) {
    Tree tree(2);
    std::filesystem::remove(tree.dst + "/f1");
    // The directory has content, so the check at the end would notice if it had been cleared to
    // make room.
    create_directories(tree.dst + "/f1/sub");
    StagingDirectory stage(tree.dst, "owner");
    // The neighbour is accepted, so the refusal below is about f1 alone.
    stage.stage(tree.src + "/f0", "f0", false, std::nullopt);
    EXPECT_THROW(stage.stage(tree.src + "/f1", "f1", false, std::nullopt), Failure);
    EXPECT_TRUE(is_directory(tree.dst + "/f1/sub"));
}

// An adopted directory's files are checked against one listing of the destination:
// a directory there, or a link to one, under a staged name fails; one under another
// name, a link to a file or a dangling link does not.
TEST(StagingDirectory, AdoptedFilesRefuseADirectoryAtTheDestination) {
    struct Case {
        const char* in_the_way;  // "dir", "link-to-dir", "link-to-file", "dangling"
        const char* name;
        bool fails;
    };
    for (const Case& c :
         {Case{"dir", "f1", true}, Case{"link-to-dir", "f1", true}, Case{"dir", "other", false},
          Case{"link-to-file", "f1", false}, Case{"dangling", "f1", false}}) {
        SCOPED_TRACE(std::string(c.in_the_way) + " " + c.name);
        TempDir dir;
        const std::string dst = dir / "dst";
        create_directories(dst + "/real-dir");
        write_text_file(dst + "/real-file", "x");
        const std::string way = dst + "/" + c.name;
        const std::string kind = c.in_the_way;
        if (kind == "dir") {
            create_directories(way + "/sub");
        } else {
            // The targets are relative and the link lies in dst, so "real-dir" means dst/real-dir
            // and "nowhere" does not exist.
            const std::string to = kind == "link-to-dir"    ? "real-dir"
                                   : kind == "link-to-file" ? "real-file"
                                                            : "nowhere";
            ASSERT_EQ(::symlink(to.c_str(), way.c_str()), 0);
        }
        ScratchDir scratch("velmora-installer-tmp.owner.package.", dir.path());
        write_text_file(scratch.path() + "/f0", "f0");
        write_text_file(scratch.path() + "/f1", "f1");
        StagingDirectory stage(dst, "owner", scratch);
        // Without adoption the rest would not test the check on adopted files.
        ASSERT_TRUE(stage.adopted());
        if (c.fails) {
            // The refusal comes from keep_all; the constructor has already accepted the directory.
            EXPECT_THROW(stage.keep_all(), Failure);
        } else {
            EXPECT_NO_THROW(stage.keep_all());
        }
    }
}

// Looks at the entry itself and not through a link; the mask drops the file type and keeps the
// permission and special bits.
unsigned lstat_mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Tells a moved file from a copied one: a rename within a file system keeps the inode number,
// while a copy that exists beside its source has another.
ino_t inode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// A source not needed afterwards is dropped once copied; one that is kept stays, and
// two names of one file become two files.
TEST(StagingDirectory, CopiesSourcesAndDropsTheSpareOnes) {
    TempDir dir;
    const std::string src = dir / "src", dst = dir / "dst";
    create_directories(src);
    create_directories(dst);
    for (const char* name : {"kept", "a"}) {
        write_text_file(src + "/" + name, name);
        ::chmod((src + "/" + name).c_str(), 0644);
    }
    // a and b are one file with two names, so they share content and the mode 0644 set above.
    ASSERT_EQ(::link((src + "/a").c_str(), (src + "/b").c_str()), 0);
    {
        StagingDirectory stage(dst, "owner");
        EXPECT_FALSE(stage.adopted());
        stage.stage(src + "/kept", "kept", false, std::nullopt);
        // Dropping this name must not cost b its content. The mode 0755 is for a alone, while b
        // keeps 0644, which two names of a single file could not show.
        stage.stage(src + "/a", "a", true, 0755);
        stage.stage(src + "/b", "b", true, std::nullopt);
        stage.make_durable(Barrier::file_system);
        for (const char* name : {"kept", "a", "b"}) {
            stage.put_in_place(name);
        }
    }
    EXPECT_NE(inode_of(dst + "/kept"), inode_of(src + "/kept"));
    EXPECT_EQ(read_text_file(src + "/kept"), "kept");
    EXPECT_FALSE(path_exists(src + "/a"));
    EXPECT_FALSE(path_exists(src + "/b"));
    EXPECT_NE(inode_of(dst + "/a"), inode_of(dst + "/b"));
    EXPECT_EQ(lstat_mode(dst + "/a"), 0755u);
    EXPECT_EQ(lstat_mode(dst + "/b"), 0644u);
    EXPECT_EQ(read_text_file(dst + "/b"), "a");
    // Just the three files: the staging directory is gone.
    EXPECT_EQ(list_directory(dst).size(), 3u);
}

// A scratch directory on the destination's file system becomes the staging directory:
// its files are staged where they lie, nothing is copied, and a stop signal would
// remove it at its new place. Elsewhere it stays where it is.
TEST(StagingDirectory, AdoptsAScratchDirectoryOnTheSameFileSystem) {
    TempDir dir;
    const std::string dst = dir / "dst";
    create_directories(dst);
    write_text_file(dst + "/tool", "old tool");
    ScratchDir scratch("velmora-installer-tmp.owner.package.", dir.path());
    // Saved now, because scratch.path() changes once the directory is adopted.
    const std::string unpacked_at = scratch.path();
    for (const char* name : {"tool", "data"}) {
        write_text_file(scratch.path() + "/" + name, name);
        ::chmod((scratch.path() + "/" + name).c_str(), 0644);
    }
    // Compared at the end to show that data was moved all the way and never copied.
    const ino_t data = inode_of(scratch.path() + "/data");
    {
        StagingDirectory stage(dst, "owner", scratch);
        ASSERT_TRUE(stage.adopted());
        // The scratch object follows the move, so both objects name the same directory, now inside
        // dst.
        EXPECT_EQ(stage.path(), scratch.path());
        EXPECT_EQ(parent_directory(stage.path()), dst);
        EXPECT_FALSE(path_exists(unpacked_at));
        EXPECT_TRUE(is_registered_cleanup_path(stage.path()));
        EXPECT_FALSE(is_registered_cleanup_path(unpacked_at));
        // Takes the files already in the directory as staged, in place of a stage call for each.
        stage.keep_all();
        stage.set_staged_mode("tool", 0755);
        // A name that was not staged is passed over without a failure.
        stage.set_staged_mode("absent", 0755);
        stage.make_durable(Barrier::file_system);
        EXPECT_EQ(read_text_file(dst + "/tool"), "old tool");
        stage.put_in_place("tool");
        stage.put_in_place("data");
    }
    EXPECT_EQ(inode_of(dst + "/data"), data);
    EXPECT_EQ(lstat_mode(dst + "/tool"), 0755u);
    EXPECT_EQ(lstat_mode(dst + "/data"), 0644u);
    EXPECT_EQ(read_text_file(dst + "/tool"), "tool");

    // The rest needs a second file system, where a directory cannot simply be renamed into dst.
    // The skip comes only after the checks above have run.
    if (!is_directory("/dev/shm") || free_space("/dev/shm").device == free_space(dst).device) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    ScratchDir elsewhere("velmora-installer-tmp.owner.package.", "/dev/shm");
    write_text_file(elsewhere.path() + "/data", "data");
    StagingDirectory stage(dst, "owner", elsewhere);
    EXPECT_FALSE(stage.adopted());
    // The stage made a directory of its own, and the scratch files stay where they were unpacked.
    EXPECT_NE(stage.path(), elsewhere.path());
    EXPECT_EQ(read_text_file(elsewhere.path() + "/data"), "data");
}

}  // namespace
}  // namespace velmora::platform
