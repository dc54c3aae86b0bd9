/*
 * Covers how the installer learns the wanted and the installed version and decides whether there
 * is anything to do. The wanted version is read from an object in a local S3 peer, the installed
 * one from a file, and both are trimmed and checked before they are used or logged. The gate then
 * weighs the two against the record that an unfinished install leaves in the install directory.
 * Many tests compare the complete log, so the log is started anew right before the call under test
 * and an extra line fails as surely as a missing one.
 */
#include "release/versions.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "platform/failure.hpp"
#include "release/install_record.hpp"
#include "support/s3_peer.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using namespace testing_support;
using Lines = std::vector<std::string>;

// The peer is started once for the suite and its objects outlive a single test, while the
// directories and the TMPDIR setting are new for each test.
class LatestVersion : public testing::Test {
  protected:
    static void SetUpTestSuite() { peer_ = std::make_unique<testing_support::S3Peer>("releases"); }
    static void TearDownTestSuite() { peer_.reset(); }
    // The temporary file goes to TMPDIR: point it at an empty directory to see what stays.
    void SetUp() override { testing_support::start_log_in(log_.path()); }
    // Passes a function that makes the client instead of a client, so the code under test decides
    // when it is made. The function reads the static peer and therefore captures nothing.
    std::string fetch(const std::string& key) {
        Target target = *find_target(TARGETS, "velmora");
        target.s3_version_key = key;
        return get_latest_version_from_s3("releases", target, [] {
            return platform::s3::S3Client{peer_->settings(), {}, [](double) {}};
        });
    }
    // Meaningful only because the log has a directory of its own; a log in this one would count as
    // a leftover.
    bool tmp_is_empty() { return std::filesystem::is_empty(tmp_.path()); }

    static std::unique_ptr<testing_support::S3Peer> peer_;
    TempDir tmp_;
    TempDir log_;
    // Declared after `tmp_`, whose path it needs. It is also destroyed first, so TMPDIR stops
    // naming the directory before that is removed.
    testing_support::EnvVarGuard tmpdir_{"TMPDIR", tmp_.path()};
};
std::unique_ptr<testing_support::S3Peer> LatestVersion::peer_;

TEST_F(LatestVersion, TrimsTheObjectAndLogsIt) {
    // Whitespace goes from both ends but stays inside, as in "2.0 beta+1". An empty object gives
    // an empty version and no failure. The last object is exactly VERSION_OBJECT_LIMIT bytes long
    // with its newline, the largest that is accepted.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1.4.2\n", "1.4.2"},
        {"", ""},
        {" \t2.0 beta+1 \r\n\n", "2.0 beta+1"},
        {"1.10", "1.10"},
        {std::string(VERSION_OBJECT_LIMIT - 1, '7') + "\n",
         std::string(VERSION_OBJECT_LIMIT - 1, '7')},
    };
    for (const auto& [content, version] : cases) {
        // Starts the log over for each case, so the exact comparison below sees two lines and not
        // those of earlier turns.
        testing_support::start_log_in(log_.path());
        peer_->put_object("velmora/velmora.version", content);
        EXPECT_EQ(fetch("velmora/velmora.version"), version);
        EXPECT_EQ(
            log_lines(log_.path()),
            (Lines{"INFO [S3] Checking for latest version at s3://releases/velmora/velmora.version",
                   "INFO [S3] Latest version from S3: " + version}));
    }
    EXPECT_TRUE(tmp_is_empty());
}

// Each case expects one text in two places, the exception and the log. In the first object the
// literal is split after \xfe because a hex escape takes in every hex digit that follows, and the
// 1 of "1.0" would be read as part of it.
TEST_F(LatestVersion, FailureIsLoggedPassedOnAndLeavesNoTemporaryFile) {
    // Bytes outside printable ASCII, a forged log line among them, and an object too
    // large to be a version (it never reaches memory, the log or the record).
    peer_->put_object("bad.version",
                      "\xff\xfe"
                      "1.0");
    // The final newline is trimmed before the check, so only the inner one appears in the message,
    // written as \x0A. Escaped like this it cannot start a line of its own in the log.
    peer_->put_object("forged.version", "1.0\n2026-01-01 00:00:00,000 INFO [SUCCESS] forged\n");
    // Well-formed UTF-8 is refused as a version too, but the message quotes it as it is, without
    // escapes.
    peer_->put_object("unicode.version", "ünï-1.0\n");
    // The message quotes the first 64 bytes of the object, counted before escaping: 3 for "1.0", 1
    // for the escape byte, 3 for "[2J" and 57 of the 100 x, then three dots.
    peer_->put_object("long.version", "1.0\x1b[2J" + std::string(100, 'x'));
    // One byte over the limit. Together with the accepted object of exactly the limit in the test
    // above, this fixes the boundary.
    peer_->put_object("huge.version", std::string(VERSION_OBJECT_LIMIT + 1, '1'));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"velmora/missing.version",
         "GetObject s3://releases/velmora/missing.version: 404 NoSuchKey: The specified key does "
         "not exist."},
        {"bad.version",
         "Version object s3://releases/bad.version holds a byte outside printable ASCII: "
         "\"\\xFF\\xFE1.0\""},
        {"forged.version",
         "Version object s3://releases/forged.version holds a byte outside printable ASCII: "
         "\"1.0\\x0A2026-01-01 00:00:00,000 INFO [SUCCESS] forged\""},
        {"unicode.version",
         "Version object s3://releases/unicode.version holds a byte outside printable ASCII: "
         "\"ünï-1.0\""},
        {"long.version",
         "Version object s3://releases/long.version holds a byte outside printable ASCII: "
         "\"1.0\\x1B[2J" +
             std::string(57, 'x') + "...\""},
        {"huge.version", "GetObject s3://releases/huge.version: object of " +
                             std::to_string(VERSION_OBJECT_LIMIT + 1) +
                             " bytes exceeds the limit of " + std::to_string(VERSION_OBJECT_LIMIT) +
                             " bytes"},
    };
    for (const auto& [key, text] : cases) {
        testing_support::start_log_in(log_.path());
        try {
            fetch(key);
            // Reached only when no exception came. It records the failure without throwing, so the
            // checks below and the remaining cases still run.
            ADD_FAILURE() << key << " gave a version";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.kind(), FailureKind::S3);
            EXPECT_EQ(failure.what(), text);
        }
        EXPECT_EQ(log_lines(log_.path()),
                  (Lines{"INFO [S3] Checking for latest version at s3://releases/" + key,
                         "ERROR [S3] Failed to fetch latest version: " + text}));
        // Checked after each case, so a leftover is blamed on the key that caused it.
        EXPECT_TRUE(tmp_is_empty());
    }
}

// A failure while the client is being made is not logged as a failed fetch: the log keeps only the
// line written before the client was asked for, and the exception reaches the caller.
TEST_F(LatestVersion, ClientFailureGoesStraightToTheCaller) {
    EXPECT_THROW(get_latest_version_from_s3("releases", *find_target(TARGETS, "velmora"),
                                            []() -> platform::s3::S3Client {
                                                // The lambda only throws, so its return type has to
                                                // be spelled out; it would otherwise be deduced as
                                                // void and not fit the parameter.
                                                throw Failure(FailureKind::S3,
                                                              "no credentials found");
                                            }),
                 Failure);
    EXPECT_EQ(
        log_lines(log_.path()),
        Lines{"INFO [S3] Checking for latest version at s3://releases/velmora/velmora.version"});
}

TEST(LocalVersion, ReadsTrimsOrReportsAbsence) {
    TempDir dir;
    write_text_file(dir / "plain", "1.4.2");
    write_text_file(dir / "blank", " \n");
    write_text_file(dir / "crlf", "2.0\r\n");
    // Absence and emptiness stay distinct: a blank file gives an empty version, while a missing
    // file, or a missing directory above it, gives no value at all.
    const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> cases = {
        {"plain", "1.4.2", "INFO [Version] Local version: 1.4.2"},
        {"blank", "", "INFO [Version] Local version: "},
        {"crlf", "2.0", "INFO [Version] Local version: 2.0"},
        {"missing", std::nullopt, "INFO [Version] No local version file found."},
        {"no-install-directory/velmora.version", std::nullopt,
         "INFO [Version] No local version file found."},
    };
    for (const auto& [name, version, line] : cases) {
        testing_support::start_log_in(dir.path());
        EXPECT_EQ(get_local_version(dir / name), version) << name;
        EXPECT_EQ(log_lines(dir.path()), Lines{line}) << name;
    }
}

// Only absence may be reported as "no version". Anything that is there but cannot be read as text
// must fail, or the run would take a damaged install for a first one.
TEST(LocalVersion, UnreadableOrUndecodableFileFails) {
    TempDir dir;
    std::filesystem::create_directory(dir / "a-directory");
    // In UTF-8 the byte \xe9 announces two continuation bytes, and the letter t is not one.
    write_text_file(dir / "latin1", "1.0-\xe9t\xe9");
    // A link is never followed, whether it leads to a file or nowhere: its target's
    // content would go into the log.
    write_text_file(dir / "secret", "1.0");
    std::filesystem::create_symlink(dir / "secret", dir / "link");
    // Followed, this link would look like a missing file and give no value; it has to be refused
    // like the other.
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_THROW(get_local_version(dir / "a-directory"), Failure);
    EXPECT_THROW(get_local_version(dir / "latin1"), Failure);
    // Started only after the two calls above, so that the empty log expected at the end speaks for
    // the links alone.
    testing_support::start_log_in(dir.path());
    for (const char* name : {"link", "dangling"}) {
        try {
            get_local_version(dir / name);
            ADD_FAILURE() << name << " was read";
        } catch (const Failure& failure) {
            EXPECT_EQ(std::string(failure.what()),
                      "Refusing " + (dir / name) + ": it is a symbolic link");
        }
    }
    EXPECT_EQ(log_lines(dir.path()), Lines{});
}

// A target whose install directory is `dir`.
Target target_in(const std::string& dir, const std::string& name = "velmora") {
    // Works on a copy, so the shared table of targets keeps its own paths for the other tests.
    Target target = *find_target(TARGETS, name);
    target.local_path = dir + "/";
    target.log_dir = dir;
    return target;
}

// A version counts at the gate only once the install that laid it down has ended:
// the record of an install in progress sends the run on to install again, or,
// when every file of the same version is in place, on to activate it again.
TEST(VersionGate, TrustsTheLocalVersionOnlyWithoutARecordOfAnUnfinishedInstall) {
    TempDir tmp;
    const Target target = target_in(tmp.path());
    // Shares the install directory with `target` on purpose: only the target's name in the
    // record's file name keeps the two apart.
    const Target other = target_in(tmp.path(), "velmora-updater");
    const std::string record = tmp / ".velmora-installer.velmora.installing";
    // One row of the decision table. `up_to_date` and `files_in_place` are never both true: the
    // first ends the run, the second only spares it from laying the files down again.
    struct Case {
        std::optional<std::string> local;
        std::string latest;
        std::optional<InstallRecord> record;
        bool up_to_date;
        bool files_in_place;
        std::string line;  // the one INFO line, when the record makes the difference
    };
    const std::string again =
        "INFO [Version] The install of version 3.1 did not complete in an "
        "earlier run (" +
        record + "); installing again.";
    // The line names the version in the record, which here differs from the wanted 3.1.
    const std::string other_again =
        "INFO [Version] The install of version 3.2 did not complete "
        "in an earlier run (" +
        record + "); installing again.";
    // The record matters only when the local version equals the latest. With 3.1 on both sides, no
    // record means up to date, a record of 3.1 at the activation stage means the files are in
    // place, and every other record means a full install and a log line. When local and latest
    // differ, an install is due anyway, so the record adds no line.
    const Case cases[] = {
        {"3.1", "3.1", std::nullopt, true, false, ""},
        {"3.1", "3.1", InstallRecord{InstallStage::files, "3.1"}, false, false, again},
        {"3.1", "3.1", InstallRecord{InstallStage::activation, "3.1"}, false, true, ""},
        // A rolled-back release over the files of an unfinished install of another.
        {"3.1", "3.1", InstallRecord{InstallStage::activation, "3.2"}, false, false, other_again},
        {"3.1", "3.1", InstallRecord{InstallStage::files, "3.2"}, false, false, other_again},
        {"3.0", "3.1", std::nullopt, false, false, ""},
        {"3.0", "3.1", InstallRecord{InstallStage::activation, "3.1"}, false, false, ""},
        {std::nullopt, "3.1", InstallRecord{InstallStage::activation, "3.1"}, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.local.value_or("none") + " / " + c.latest + " / " +
                     (c.record ? c.record->version : "no record"));
        // Brings the disk to the state of this row. The other branch is needed because the record
        // of an earlier row would otherwise still be there.
        if (c.record) {
            record_install_stage(target, c.record->stage, c.record->version);
        } else {
            clear_install_record(target);
        }
        // The gate is given what was read back from disk, not the row's own value, so writing and
        // reading the record are covered as well.
        const std::optional<InstallRecord> read = read_install_record(target);
        ASSERT_EQ(read.has_value(), c.record.has_value());
        testing_support::start_log_in(tmp.path());
        EXPECT_EQ(is_up_to_date(target, c.local, c.latest, read), c.up_to_date);
        EXPECT_EQ(are_package_files_in_place(c.local, c.latest, read), c.files_in_place);
        EXPECT_EQ(log_lines(tmp.path()), c.line.empty() ? Lines{} : Lines{c.line});
        // Holds for every row, including those that have just written a record for `target` in the
        // same directory.
        EXPECT_FALSE(read_install_record(other)) << "targets have their own records";
    }
}

// Follows one record through its life: written, moved to the next stage, cleared, replaced by a
// link, and finally placed in a directory that others can write to.
TEST(VersionGate, RecordIsDurableOwnAndNeverFollowedWhenPlanted) {
    TempDir tmp;
    const Target target = target_in(tmp.path());
    const std::string record = tmp / ".velmora-installer.velmora.installing";
    record_install_stage(target, InstallStage::files, "3.1");
    EXPECT_EQ(testing_support::read_text_file(record), "files\n3.1\n");
    record_install_stage(target, InstallStage::activation, "3.1");
    // The later stage replaces the whole content; nothing of the "files" record stays behind.
    EXPECT_EQ(testing_support::read_text_file(record), "activation\n3.1\n");
    clear_install_record(target);
    clear_install_record(target);  // nothing left to clear is no failure
    EXPECT_FALSE(std::filesystem::exists(record));

    // A link in place of the record is replaced, never written through, and a record
    // that cannot be read counts as an unfinished install.
    write_text_file(tmp / "elsewhere", "activation\n3.1\n");
    std::filesystem::create_symlink(tmp / "elsewhere", record);
    // The link leads to a well-formed activation record of 3.1. Believing it would let a run skip
    // laying the files down, so the read must answer with the files stage, the one that leads to a
    // full install.
    const std::optional<InstallRecord> planted = read_install_record(target);
    ASSERT_TRUE(planted);
    EXPECT_EQ(planted->stage, InstallStage::files);
    record_install_stage(target, InstallStage::files, "3.2");
    // The old content shows that the write did not go through the link, and the next check that a
    // regular record now stands in its place.
    EXPECT_EQ(testing_support::read_text_file(tmp / "elsewhere"), "activation\n3.1\n");
    EXPECT_FALSE(std::filesystem::is_symlink(record));

    // An install directory others may write to holds no record that can be trusted.
    std::filesystem::permissions(tmp.path(), std::filesystem::perms::group_write,
                                 std::filesystem::perm_options::add);
    // Writing refuses outright, while reading still yields a record at the files stage, so the
    // gate goes on to install instead of stopping as up to date.
    EXPECT_THROW(record_install_stage(target, InstallStage::files, "3.3"), Failure);
    const std::optional<InstallRecord> unsafe = read_install_record(target);
    ASSERT_TRUE(unsafe);
    EXPECT_EQ(unsafe->stage, InstallStage::files);
}

// The refused sequences stand for different rules of UTF-8: overlong forms (C0 AF and E0 80 AF), a
// surrogate (ED A0 80), a value above the last code point (F4 90 80 80 would be 110000 hex), a
// sequence that ends early, a continuation byte with no lead, and a lead byte followed by
// something else.
TEST(Utf8, AcceptsWellFormedTextOnly) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"1.4.2", true},
        {"\xe2\x82\xac 2", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xc0\xaf", false},
        {"\xe0\x80\xaf", false},
        {"\xed\xa0\x80", false},
        {"\xf4\x90\x80\x80", false},
        {"\xe2\x82", false},
        {"\x80", false},
        {"\xc3\x28", false},
    };
    for (const auto& [text, valid] : cases) {
        // PrintToString writes raw bytes as escapes, which keeps the message readable for the
        // malformed cases.
        EXPECT_EQ(is_valid_utf8(text), valid) << testing::PrintToString(text);
    }
}

}  // namespace
}  // namespace velmora
