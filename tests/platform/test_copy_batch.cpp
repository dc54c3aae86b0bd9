// Batched replacing copies: order, metadata, and where a failure leaves things.
#include "platform/copy_batch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/failure.hpp"
#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

namespace velmora::platform {
namespace {

using testing_support::read_text_file;
using testing_support::TempDir;
using testing_support::write_text_file;

struct Tree {
    TempDir dir;
    std::string src = dir / "src";
    std::string dst = dir / "dst";
    std::vector<CopyJob> jobs;

    // `count` files; a directory in place of file `bad_at`.
    explicit Tree(size_t count, size_t bad_at = SIZE_MAX) {
        create_directories(src);
        create_directories(dst);
        for (size_t i = 0; i < count; ++i) {
            const std::string name = "f" + std::to_string(i);
            if (i == bad_at) {
                create_directories(src + "/" + name);
            } else {
                write_text_file(src + "/" + name, "new " + name);
                ::chmod((src + "/" + name).c_str(), 0600 | (i % 2 ? 0100 : 0));
                const struct timespec times[2] = {{1000, 0}, {static_cast<time_t>(2000 + i), 5}};
                ::utimensat(AT_FDCWD, (src + "/" + name).c_str(), times, 0);
            }
            write_text_file(dst + "/" + name, "old " + name);
            jobs.push_back({src + "/" + name, dst + "/" + name});
        }
    }
};

TEST(CopyFilesSyncedOnce, CopiesEveryFileWithModeAndTimesInOrder) {
    Tree tree(1100);
    for (size_t i = 0; i < tree.jobs.size(); i += 2) {
        tree.jobs[i].drop_source = true;
    }
    std::vector<size_t> reported;
    copy_files_synced_once(tree.jobs, [&](size_t i) { reported.push_back(i); });

    ASSERT_EQ(reported.size(), 1100u);
    for (size_t i = 0; i < 1100; ++i) {
        EXPECT_EQ(reported[i], i);
        const std::string path = tree.jobs[i].dst;
        EXPECT_EQ(read_text_file(path), "new f" + std::to_string(i));
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u | (i % 2 ? 0100u : 0u));
        EXPECT_EQ(st.st_mtim.tv_sec, static_cast<time_t>(2000 + i));
        EXPECT_EQ(path_exists(tree.jobs[i].src), i % 2 == 1);
    }
    EXPECT_EQ(list_directory(tree.dst).size(), 1100u);  // no temporary files left
}

TEST(CopyFilesSyncedOnce, FailureKeepsTheEarlierCopiesAndLeavesTheRestOld) {
    // Early, and late after many copies are staged.
    for (const size_t bad_at : {size_t{5}, size_t{1030}}) {
        SCOPED_TRACE(bad_at);
        Tree tree(1100, bad_at);
        size_t reported = 0;
        EXPECT_THROW(copy_files_synced_once(tree.jobs, [&](size_t) { ++reported; }), Failure);

        EXPECT_EQ(reported, bad_at);
        for (size_t i = 0; i < 1100; ++i) {
            const std::string name = "f" + std::to_string(i);
            EXPECT_EQ(read_text_file(tree.jobs[i].dst), (i < bad_at ? "new " : "old ") + name);
        }
        EXPECT_EQ(list_directory(tree.dst).size(), 1100u);
    }
}

unsigned lstat_mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

ino_t inode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// A source not needed afterwards takes its destination's place without a copy, unless
// it has another name, whose file must stay apart from the installed one.
TEST(CopyFilesSyncedOnce, MovesLoneDroppedSourcesAndCopiesTheRest) {
    TempDir dir;
    const std::string src = dir / "src", dst = dir / "dst";
    create_directories(src);
    create_directories(dst);
    for (const char* name : {"lone", "kept", "a"}) {
        write_text_file(src + "/" + name, name);
        ::chmod((src + "/" + name).c_str(), 0644);
    }
    ASSERT_EQ(::link((src + "/a").c_str(), (src + "/b").c_str()), 0);
    const ino_t lone = inode_of(src + "/lone");
    const std::vector<CopyJob> jobs = {{src + "/lone", dst + "/lone", true, 0700},
                                       {src + "/kept", dst + "/kept", false},
                                       {src + "/a", dst + "/a", true, 0755},
                                       {src + "/b", dst + "/b", true}};

    copy_files_synced_once(jobs, [](size_t) {});

    EXPECT_EQ(inode_of(dst + "/lone"), lone);
    EXPECT_EQ(lstat_mode(dst + "/lone"), 0700u);
    EXPECT_FALSE(path_exists(src + "/lone"));
    EXPECT_NE(inode_of(dst + "/kept"), inode_of(src + "/kept"));
    EXPECT_EQ(read_text_file(src + "/kept"), "kept");
    EXPECT_NE(inode_of(dst + "/a"), inode_of(dst + "/b"));
    EXPECT_EQ(lstat_mode(dst + "/a"), 0755u);
    EXPECT_EQ(lstat_mode(dst + "/b"), 0644u);
    EXPECT_EQ(read_text_file(dst + "/b"), "a");
    EXPECT_EQ(list_directory(dst).size(), 4u);
}

}  // namespace
}  // namespace velmora::platform
