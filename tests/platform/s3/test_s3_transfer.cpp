// GetObject against s3rver on loopback, directly and through a fault-injecting front.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "platform/failure.hpp"
#include "platform/process.hpp"
#include "platform/s3/s3_client.hpp"
#include "support/loopback.hpp"
#include "support/s3_peer.hpp"
#include "support/temp_dir.hpp"

namespace velmora::platform::s3 {
namespace {

using namespace testing_support;

// Redirects and retries go to the install log, as they do in a run.
const DownloadWatch TO_THE_LOG{{}, {}, log_info, log_warning};

// Mixes characters that must be percent-encoded in a request path (space, plus, percent,
// parentheses, ampersand, equals sign, two-byte UTF-8 letters) with a slash and dots that must
// stay as they are. The expected encoded form is spelled out in
// KeyIsSentEncodedOnceAndNotNormalised and has to change together with this key.
const std::string AWKWARD_KEY = "v/1.4 beta+2 100%/ünï (x)&y=z.tgz";
// Each content names its key, so a mix-up shows in what is downloaded. If "v/100%25" were sent
// without encoding, the peer would decode it to "v/100%" and answer "percent" where "encoded" is
// expected.
const std::vector<std::pair<std::string, std::string>> DECOYS = {
    {"v/a+b", "plus"}, {"v/a b", "space"}, {"v/100%", "percent"}, {"v/100%25", "encoded"}};

// Gives the same 307200 bytes on each call, from a 32-bit xorshift generator with a fixed seed, so
// tests compare a download with a fresh call and need no stored copy. The seed must not be zero:
// xorshift would then produce nothing but zeros, and misplaced or repeated pieces of a resumed
// file would go unnoticed.
std::string big_content() {
    std::string data(300 * 1024, '\0');
    uint32_t x = 2463534242u;
    for (char& c : data) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x & 0xff);
    }
    return data;
}

// Shares one peer among the tests of the suite, while the directory and the list of waits are new
// for each test. A typical test puts an S3FaultFront before the peer, points client() at it,
// downloads through failure_of(), and then checks four things: the failure text, the file "out",
// the requests the front recorded, and the waits in sleeps_.
class S3Transfer : public testing::Test {
  protected:
    // Runs once, before the first test of the suite. The objects are shared by the tests, so a
    // test that changed or removed one would disturb those that run after it.
    static void SetUpTestSuite() {
        peer_ = std::make_unique<S3Peer>();
        peer_->put_object("big.bin", big_content());
        peer_->put_object("velmora/velmora.version", "1.4.2\n");
        peer_->put_object(AWKWARD_KEY, "awkward");
        peer_->put_object("empty", "");
        // Keys that a client encoding wrongly (or twice, or not at all) would mix up.
        for (const auto& [key, content] : DECOYS) {
            peer_->put_object(key, content);
        }
    }
    static void TearDownTestSuite() { peer_.reset(); }
    // Starts a log in this test's own directory, so log_lines() finds only what this test, or the
    // loop pass that restarted the log, has written.
    void SetUp() override { testing_support::start_log_in(dir_.path()); }

    // The sleep function given to the client records the seconds and returns at once, so retry
    // tests neither take real time nor lose the computed waits. It captures the fixture, so the
    // client must not outlive the test. Only the endpoint differs from the peer's own settings.
    S3Client client(const std::string& endpoint) {
        S3Client client{peer_->settings(), {}, [this](double s) { sleeps_.push_back(s); }};
        client.settings.endpoint = endpoint;
        return client;
    }
    // The failure text of a download that must fail, "" when it succeeded.
    std::string failure_of(const S3Client& c, const std::string& key) {
        // Catches Failure alone: another exception type leaves the function and fails the test.
        // The download is always written to "out", so a second call in the same test replaces or
        // removes the file of the first.
        try {
            s3_download_object(c, peer_->bucket(), key, dir_ / "out", TO_THE_LOG);
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.kind(), FailureKind::S3);
            return failure.what();
        }
        return "";
    }
    // Names in the download directory other than the log: no part file stays behind.
    std::vector<std::string> leftovers() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
            // The log and the target are expected here, and another name counts as a leftover.
            // Tests that put certificates or a store into the same directory therefore cannot use
            // this check.
            if (entry.path().filename() != "install.log" && entry.path().filename() != "out") {
                names.push_back(entry.path().filename());
            }
        }
        return names;
    }

    static std::unique_ptr<S3Peer> peer_;
    TempDir dir_;
    std::vector<double> sleeps_;
};
// The static member needs this one definition outside the class; it holds null until
// SetUpTestSuite fills it and again after TearDownTestSuite.
std::unique_ptr<S3Peer> S3Transfer::peer_;

TEST_F(S3Transfer, DownloadsObjectsWhole) {
    std::vector<std::pair<std::string, std::string>> objects = {
        {"big.bin", big_content()}, {AWKWARD_KEY, "awkward"}, {"empty", ""}};
    objects.insert(objects.end(), DECOYS.begin(), DECOYS.end());
    for (const auto& [key, content] : objects) {
        // Old content is written before each download because a file left from the previous object
        // could hide a download that appends or writes nothing; for the empty object the old text
        // has to vanish altogether.
        testing_support::write_text_file(dir_ / "out", "old content to be replaced");
        s3_download_object(client(peer_->endpoint()), peer_->bucket(), key, dir_ / "out");
        EXPECT_EQ(testing_support::read_text_file(dir_ / "out"), content) << key;
    }
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(sleeps_.empty());
}

// s3rver resolves "." and ".." in paths itself; the front shows what was sent.
TEST_F(S3Transfer, KeyIsSentEncodedOnceAndNotNormalised) {
    const S3FaultFront front(peer_->endpoint(), "[]");
    // The outcome of both downloads is ignored on purpose, since only the recorded path matters
    // here. The count of two requests below also shows that neither download was retried.
    failure_of(client(front.endpoint()), AWKWARD_KEY);
    failure_of(client(front.endpoint()), "v/x/.././/y");
    const auto requests = front.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].find("\"path\": \"/velmora-test-bucket/v/1.4%20beta%2B2%20100%25/"
                               "%C3%BCn%C3%AF%20%28x%29%26y%3Dz.tgz\""),
              std::string::npos)
        << requests[0];
    // The dot segments and the doubled slash are part of the key. An HTTP client that tidied the
    // path as for a web address would ask for a different object.
    EXPECT_NE(requests[1].find("\"path\": \"/velmora-test-bucket/v/x/.././/y\""), std::string::npos)
        << requests[1];
}

TEST_F(S3Transfer, MissingKeyNamesStatusAndCodeAndLeavesNoFile) {
    // A file from an earlier run must not survive a failed download, or a caller could take the
    // stale content for the new object.
    testing_support::write_text_file(dir_ / "out", "stale");
    EXPECT_EQ(failure_of(client(peer_->endpoint()), "velmora/nope.version"),
              "GetObject s3://velmora-test-bucket/velmora/nope.version: 404 NoSuchKey: The "
              "specified key does not exist.");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(sleeps_.empty());
}

TEST_F(S3Transfer, UnreachablePeerIsRetriedThenNamesCurlError) {
    // Takes a port that was free a moment ago and has no listener, so the connection is refused at
    // once and no timeout is needed.
    const std::string closed =
        "http://127.0.0.1:" + std::to_string(testing_support::free_loopback_port());
    const std::string text = failure_of(client(closed), "big.bin");
    EXPECT_NE(text.find("GetObject s3://velmora-test-bucket/big.bin: Couldn't connect to server"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("(after 3 attempts)"), std::string::npos) << text;
    // Waits lie between attempts and not after the last one, so three attempts make two waits.
    EXPECT_EQ(sleeps_.size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));
}

// One row of the fault table. The front uses up one plan entry per request and passes later
// requests on to the peer, so a plan of one 503 means a failed first request and a good second
// one.
struct FaultCase {
    std::string name;
    std::vector<nlohmann::json> plan;
    std::string failure;  // a part of the failure text; "" when the download succeeds
    size_t requests;      // requests that reach the front
    std::function<void(S3Client&)> adjust = nullptr;
};

// Builds a plan entry that answers with an S3 error. The message is derived from the code, which
// lets a test expect "503 SlowDown: SlowDown text" without stating the message itself.
nlohmann::json error(int status, const std::string& code, const std::string& region = "") {
    return {{"do", "error"},
            {"status", status},
            {"code", code},
            {"message", code + " text"},
            {"region", region}};
}
// Builds a plan entry with at most one parameter: action("cut", "after", 100000) gives {"do":
// "cut", "after": 100000}. Without a key the value is dropped.
nlohmann::json action(const std::string& what, const std::string& key = "",
                      nlohmann::json value = nullptr) {
    nlohmann::json a = {{"do", what}};
    if (!key.empty()) {
        a[key] = value;
    }
    return a;
}
// Makes the front announce the given value as the object's checksum, whereas action("checksum",
// "alg", ...) names only the algorithm and is expected to pass validation.
nlohmann::json bad_checksum(const std::string& alg, const std::string& value) {
    return {{"do", "checksum"}, {"alg", alg}, {"value", value}};
}

TEST_F(S3Transfer, FaultsAreRetriedOrReportedAsTheyShouldBe) {
    // Where a fault has to last, the plan repeats it three times, once for each attempt, since a
    // shorter plan would let the next attempt through. The composite row ends in "-2": S3 uses
    // this form for a checksum made from the checksums of two parts, which cannot be compared with
    // a checksum of the whole file, so the download must succeed on its first request.
    const std::vector<FaultCase> cases = {
        {"503 then success", {error(503, "SlowDown")}, "", 2},
        {"503 always",
         {error(503, "SlowDown"), error(503, "SlowDown"), error(503, "SlowDown")},
         "big.bin: 503 SlowDown: SlowDown text (after 3 attempts)",
         3},
        {"throttling code",
         {error(400, "RequestTimeout"), error(429, "TooManyRequestsException")},
         "",
         3},
        {"max attempts",
         {error(500, "InternalError")},
         "500 InternalError: InternalError text",
         1,
         [](S3Client& c) { c.settings.max_attempts = 1; }},
        {"NoSuchKey never retried",
         {error(404, "NoSuchKey")},
         "big.bin: 404 NoSuchKey: NoSuchKey text",
         1},
        {"AccessDenied never retried", {error(403, "AccessDenied")}, "403 AccessDenied", 1},
        {"wrong checksum then good", {bad_checksum("crc32", "AAAAAA==")}, "", 2},
        {"wrong checksum always",
         {bad_checksum("sha256", "AAAA"), bad_checksum("sha256", "AAAA"),
          bad_checksum("sha256", "AAAA")},
         "big.bin: SHA256 checksum mismatch (after 3 attempts)",
         3},
        {"composite checksum skipped", {bad_checksum("crc32", "AAAAAA==-2")}, "", 1},
        {"checksums off",
         {bad_checksum("crc32", "AAAAAA==")},
         "",
         1,
         [](S3Client& c) { c.settings.validate_checksums = false; }},
        {"crc32 ok", {action("checksum", "alg", "crc32")}, "", 1},
        {"crc32c ok", {action("checksum", "alg", "crc32c")}, "", 1},
        {"crc64nvme ok", {action("checksum", "alg", "crc64nvme")}, "", 1},
        {"sha1 ok", {action("checksum", "alg", "sha1")}, "", 1},
        {"sha256 ok", {action("checksum", "alg", "sha256")}, "", 1},
        {"Content-Length too long always",
         {action("length", "delta", 10), action("length", "delta", 10),
          action("length", "delta", 10)},
         "big.bin: Transferred a partial file",
         3},
        {"stalled body",
         {action("stall", "after", 1000)},
         "",
         2,
         [](S3Client& c) {
             // With these limits curl gives up after one second below 100000 bytes per second, so
             // the stall that begins after 1000 bytes ends quickly as a timeout, which is retried.
             c.limits.low_speed_bytes_per_sec = 100000, c.limits.low_speed_time_sec = 1;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture lives through the whole table, so the waits of the previous row must go
        // before this one is counted. The front is new for each row, so its plan and its request
        // list start afresh.
        sleeps_.clear();
        const S3FaultFront front(peer_->endpoint(), nlohmann::json(c.plan).dump());
        S3Client s3 = client(front.endpoint());
        // Calling an empty std::function throws, and most rows leave this one unset.
        if (c.adjust) {
            c.adjust(s3);
        }
        const std::string text = failure_of(s3, "big.bin");
        if (c.failure.empty()) {
            EXPECT_EQ(text, "");
            EXPECT_EQ(testing_support::read_text_file(dir_ / "out"), big_content());
        } else {
            EXPECT_NE(text.find(c.failure), std::string::npos) << text;
            // A row that succeeded earlier has left its file in place, so this also shows that a
            // failing download removes what was there.
            EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));
        }
        EXPECT_EQ(front.requests().size(), c.requests);
        EXPECT_EQ(front.errors(), "");
        // Each request after the first follows exactly one wait: three requests make two waits,
        // and a fault that is not retried makes none.
        EXPECT_EQ(sleeps_.size(), c.requests - 1);
        EXPECT_TRUE(leftovers().empty());
    }
}

// A limit ends the download before the body when Content-Length announces too much,
// and as it arrives when nothing is announced; it is no fault worth a retry.
TEST_F(S3Transfer, ObjectLargerThanTheLimitIsNotStored) {
    const int64_t size = static_cast<int64_t>(big_content().size());
    // The object has 307200 bytes. A limit of 307199 must fail with or without an announced
    // length, though only the announced case can name the full size; a limit of exactly 307200
    // must pass, so the limit itself is still allowed.
    const struct {
        const char* name;
        const char* plan;
        int64_t limit;
        std::string failure;
    } cases[] = {
        {"announced", "[]", size - 1,
         "big.bin: object of " + std::to_string(size) + " bytes exceeds the limit of " +
             std::to_string(size - 1) + " bytes"},
        {"unannounced", R"([{"do": "no_length"}])", size - 1,
         "big.bin: object exceeds the limit of " + std::to_string(size - 1) + " bytes"},
        {"unannounced, at the limit", R"([{"do": "no_length"}])", size, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sleeps_.clear();
        const S3FaultFront front(peer_->endpoint(), c.plan);
        // Copies the shared watch, so the limit set here stays out of the other tests.
        // failure_of() always passes the shared watch, which is why the download is called
        // directly with its own try block.
        DownloadWatch watch = TO_THE_LOG;
        watch.max_size = c.limit;
        std::string text;
        try {
            s3_download_object(client(front.endpoint()), peer_->bucket(), "big.bin", dir_ / "out",
                               watch);
        } catch (const Failure& failure) {
            text = failure.what();
        }
        if (c.failure.empty()) {
            EXPECT_EQ(text, "");
            EXPECT_EQ(testing_support::read_text_file(dir_ / "out"), big_content());
        } else {
            EXPECT_NE(text.find(c.failure), std::string::npos) << text;
            EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));
        }
        // One request and no wait show that an object over the limit is given up at once: a second
        // attempt would meet the same size.
        EXPECT_EQ(front.requests().size(), 1u);
        EXPECT_TRUE(sleeps_.empty());
        EXPECT_TRUE(leftovers().empty());
    }
}

// s3rver's ETag: the quoted MD5 of the content.
std::string big_etag() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    const std::string data = big_content();
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < size; ++i) {
        // High half first, then low half, as MD5 is usually printed: the byte 0x3c gives index 3
        // and then 12, so "3c".
        hex += "0123456789abcdef"[digest[i] >> 4];
        hex += "0123456789abcdef"[digest[i] & 15];
    }
    // The quotes belong to an ETag and are sent back with it in If-Match, so the comparison
    // includes them.
    return "\"" + hex + "\"";
}

// Parses the front's request records, one JSON object per line, into values whose fields can be
// compared one by one. A line that is not valid JSON throws and fails the test.
std::vector<nlohmann::json> requests_of(const S3FaultFront& front) {
    std::vector<nlohmann::json> requests;
    for (const auto& line : front.requests()) {
        requests.push_back(nlohmann::json::parse(line));
    }
    return requests;
}

// Cuts the first answer after 100000 bytes and checks how the client goes on: it asks for the rest
// by range and adds If-Match with the ETag, so that two versions of an object can never be joined
// into one file. In each case the result must equal the whole object.
TEST_F(S3Transfer, BrokenTransferResumesPinnedToTheETagOrStartsOver) {
    const nlohmann::json cut = action("cut", "after", 100000);
    // Works on a copy, so the other plans keep a cut that announces no checksum.
    nlohmann::json cut_with_crc = cut;
    cut_with_crc["alg"] = "crc32c";
    // When the peer ignores the range it sends the object from its start, so appending that body
    // to the first 100000 bytes would spoil the file. In the last case the checksum covers the
    // whole object, so the bytes received before the cut must count towards it too.
    const std::vector<std::pair<std::string, std::vector<nlohmann::json>>> cases = {
        {"resumed", {cut}},
        {"peer ignores the range", {cut, action("ignore_range")}},
        {"object changed", {cut, error(412, "PreconditionFailed")}},
        {"resumed twice, checksum over the whole file",
         {cut_with_crc, action("cut", "after", 50000)}},
    };
    for (const auto& [name, plan] : cases) {
        SCOPED_TRACE(name);
        const S3FaultFront front(peer_->endpoint(), nlohmann::json(plan).dump());
        EXPECT_EQ(failure_of(client(front.endpoint()), "big.bin"), "") << front.errors();
        EXPECT_EQ(testing_support::read_text_file(dir_ / "out"), big_content());
        const auto requests = requests_of(front);
        EXPECT_EQ(front.errors(), "");
        ASSERT_GE(requests.size(), 2u);
        EXPECT_EQ(requests[0]["range"], "");
        // S3 returns an object's stored checksum only when the request asks for it with this mode.
        EXPECT_EQ(requests[0]["checksum_mode"], "ENABLED");
        // Byte ranges count from zero: with bytes 0 to 99999 already on disk, the next one needed
        // is 100000.
        EXPECT_EQ(requests[1]["range"], "bytes=100000-");
        EXPECT_EQ(requests[1]["if_match"], big_etag());
        // 412 says that the object no longer has the ETag of the first part. The bytes on disk are
        // then worthless, and the third request asks for the whole object again, without a range.
        if (name == "object changed") {
            ASSERT_EQ(requests.size(), 3u);
            EXPECT_EQ(requests[2]["range"], "");
        }
        if (plan.size() == 3 && name != "object changed") {
            ASSERT_EQ(requests.size(), 3u);
            EXPECT_EQ(requests[2]["range"], "bytes=150000-");
        }
    }
}

TEST_F(S3Transfer, RetriesAreLoggedWithKeyReasonAndAttempt) {
    const S3FaultFront front(peer_->endpoint(),
                             nlohmann::json::array({error(503, "SlowDown")}).dump());
    EXPECT_EQ(failure_of(client(front.endpoint()), "velmora/velmora.version"), "");
    const auto lines = testing_support::log_lines(dir_.path());
    ASSERT_EQ(lines.size(), 1u);
    // Finding the text at position 0 makes this a prefix comparison; the line goes on with the
    // length of the wait, which varies from run to run.
    EXPECT_EQ(
        lines[0].rfind("WARNING [S3] GetObject s3://velmora-test-bucket/velmora/velmora.version "
                       "failed on attempt 1 of 3 (503 SlowDown: SlowDown text); retrying in ",
                       0),
        0u)
        << lines[0];
    ASSERT_EQ(sleeps_.size(), 1u);
    // The first back-off is a factor times 2^0 seconds, so one second is its upper bound and an
    // exact value cannot be expected.
    EXPECT_LE(sleeps_[0], 1.0);
}

TEST_F(S3Transfer, RetryModesSpaceThrottledRequestsAndStopOnAnEmptyQuota) {
    const auto slow_down = nlohmann::json::array({error(503, "SlowDown")}).dump();
    {
        // Adaptive: after SlowDown the back-off, then the client's rate limit
        // (on a stopped clock: its slowest rate, a request every two seconds).
        const S3FaultFront front(peer_->endpoint(), slow_down);
        S3Client s3 = client(front.endpoint());
        // The clock always reads 5.0, so no time passes for the rate limiter and its wait depends
        // on the rate alone. That is what allows the exact comparison with 2.0 below.
        s3.settings.retry =
            std::make_shared<aws::RetryPolicy>(aws::RetryMode::Adaptive, [] { return 5.0; });
        EXPECT_EQ(failure_of(s3, "big.bin"), "");
        EXPECT_EQ(front.requests().size(), 2u);
        // One retry waits twice here: first the random back-off, then the pause for the request
        // rate. The two are logged separately, the back-off as the first line and the rate as the
        // second.
        ASSERT_EQ(sleeps_.size(), 2u);
        EXPECT_LE(sleeps_[0], 1.0);
        EXPECT_DOUBLE_EQ(sleeps_[1], 2.0);
        const auto lines = testing_support::log_lines(dir_.path());
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1],
                  "INFO [S3] GetObject s3://velmora-test-bucket/big.bin: waiting 2.00 s for the "
                  "client's request rate (adaptive retry mode)");
    }
    sleeps_.clear();
    {
        // Standard: a spent retry quota ends the download at its first failure.
        const S3FaultFront front(peer_->endpoint(), slow_down);
        S3Client s3 = client(front.endpoint());
        s3.settings.retry = std::make_shared<aws::RetryPolicy>(aws::RetryMode::Standard);
        // Takes retries from the policy until it refuses one, so the download starts with nothing
        // left. The download uses this same policy object through the shared pointer.
        while (s3.settings.retry->take_retry(false)) {
        }
        EXPECT_NE(failure_of(s3, "big.bin")
                      .find("big.bin: 503 SlowDown: SlowDown text (no retry: most recent "
                            "requests failed)"),
                  std::string::npos);
        EXPECT_EQ(front.requests().size(), 1u);
        EXPECT_TRUE(sleeps_.empty());
        EXPECT_TRUE(leftovers().empty());
    }
}

// Gives the bucket's region in three kinds of answer and expects the request to be repeated there.
// It then sends two redirects in a row, where the second must end the download, so that a peer
// cannot keep the client moving from region to region.
TEST_F(S3Transfer, RegionRedirectIsFollowedOnce) {
    const std::vector<std::pair<std::string, std::vector<nlohmann::json>>> cases = {
        {"301 PermanentRedirect", {action("redirect", "region", "eu-west-2")}},
        {"400 AuthorizationHeaderMalformed",
         {error(400, "AuthorizationHeaderMalformed", "eu-west-2")}},
        {"403 with the bucket's region", {error(403, "AccessDenied", "eu-west-2")}},
    };
    for (const auto& [name, plan] : cases) {
        SCOPED_TRACE(name);
        // Restarts the log for each case, because the comparison below expects the redirect line
        // to be the only one.
        testing_support::start_log_in(dir_.path());
        const S3FaultFront front(peer_->endpoint(), nlohmann::json(plan).dump());
        S3Client s3 = client(front.endpoint());
        s3.settings.region_configured = false;
        EXPECT_EQ(failure_of(s3, "velmora/velmora.version"), "") << front.errors();
        const auto requests = requests_of(front);
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0]["region"], "us-east-1");
        EXPECT_EQ(requests[1]["region"], "eu-west-2");
        EXPECT_EQ(testing_support::log_lines(dir_.path()),
                  std::vector<std::string>{
                      "INFO [S3] Bucket velmora-test-bucket is in region eu-west-2, not us-east-1; "
                      "retrying GetObject s3://velmora-test-bucket/velmora/velmora.version there"});
        // A redirect is no fault of the peer that time could heal, so the request is repeated at
        // once, without a back-off.
        EXPECT_TRUE(sleeps_.empty());
    }
    // A second redirect is not followed.
    const S3FaultFront front(peer_->endpoint(),
                             nlohmann::json::array({error(301, "PermanentRedirect", "eu-west-2"),
                                                    error(301, "PermanentRedirect", "ap-south-1")})
                                 .dump());
    // The failure text comes from the second answer. The two requests are the original one and the
    // one that followed the first redirect.
    EXPECT_EQ(failure_of(client(front.endpoint()), "velmora/velmora.version"),
              "GetObject s3://velmora-test-bucket/velmora/velmora.version: 301 PermanentRedirect: "
              "PermanentRedirect text");
    EXPECT_EQ(front.requests().size(), 2u);
}

// A region or message from the peer carries bytes that would forge log lines, or a
// "region" that would move the request elsewhere: nothing is followed, the text
// is escaped.
TEST_F(S3Transfer, PeerTextIsEscapedAndAnInvalidRegionIsNeverFollowed) {
    // Takes the answer by value and returns the changed copy, so a field can be added or replaced
    // within the table below.
    const auto with = [](nlohmann::json answer, const char* key, const std::string& value) {
        answer[key] = value;
        return answer;
    };
    // References such as &#10; are plain text in the XML and become control characters only once
    // the body is parsed, so escaping has to come after parsing: "&#10;" must show up as \x0A. The
    // region of 5007 characters must be cut to its first 64 and marked with dots, which bounds the
    // length of the failure text.
    const std::vector<std::pair<nlohmann::json, std::string>> cases = {
        {error(301, "PermanentRedirect", "evil.example.net:8443/#"),
         "(the bucket region it names, \"evil.example.net:8443/#\", is not a valid region name)"},
        {error(301, "PermanentRedirect", "eu-west-2\x1b[2J"), "\"eu-west-2\\x1B[2J\""},
        {with(error(301, "PermanentRedirect"), "body_region", "eu-west-2&#10;INFO forged"),
         "\"eu-west-2\\x0AINFO forged\""},
        {with(error(400, "AuthorizationHeaderMalformed"), "body_region",
              std::string(5000, 'a') + "-east-1"),
         "\"" + std::string(64, 'a') + "...\""},
        {with(error(403, "AccessDenied"), "message", "denied&#13;&#10;ERROR forged \x1b]0;t\x07"),
         "403 AccessDenied: denied\\x0D\\x0AERROR forged \\x1B]0;t\\x07"},
    };
    for (const auto& [plan, expected] : cases) {
        SCOPED_TRACE(plan.dump());
        testing_support::start_log_in(dir_.path());
        const S3FaultFront front(peer_->endpoint(), nlohmann::json::array({plan}).dump());
        const std::string text = failure_of(client(front.endpoint()), "velmora/velmora.version");
        EXPECT_NE(text.find(expected), std::string::npos) << text;
        // Looks for raw control characters over the whole text, not only in the part that the row
        // expects.
        EXPECT_EQ(text.find_first_of("\r\n\x1b\x07"), std::string::npos) << text;
        // One request shows that the region was not followed and that the error was not retried
        // either.
        EXPECT_EQ(front.requests().size(), 1u) << front.errors();
        EXPECT_TRUE(testing_support::log_lines(dir_.path()).empty());
    }
}

// The front serves TLS with a certificate made for this test. The first download must fail because
// nothing vouches for that certificate; the second differs only in the configured bundle and must
// succeed.
TEST_F(S3Transfer, CertificateIsVerifiedAgainstTheConfiguredBundle) {
    const auto [cert, key] = testing_support::write_loopback_certificate(dir_.path());
    const S3FaultFront front(peer_->endpoint(), "[]", cert, key);
    S3Client s3 = client(front.endpoint());
    const std::string text = failure_of(s3, "velmora/velmora.version");
    EXPECT_NE(
        text.find(
            "GetObject s3://velmora-test-bucket/velmora/velmora.version: SSL peer certificate"),
        std::string::npos)
        << text;
    // Verification fails during the TLS handshake, before an HTTP request is sent, so the front
    // has recorded nothing. No wait means that the failure was not retried.
    EXPECT_TRUE(sleeps_.empty());
    EXPECT_TRUE(front.requests().empty());

    s3.settings.ca_bundle = cert;
    EXPECT_EQ(failure_of(s3, "velmora/velmora.version"), "") << front.errors();
    EXPECT_EQ(testing_support::read_text_file(dir_ / "out"), "1.4.2\n");
}

// Run by the test below inside a private mount namespace whose /etc/ssl/certs is
// the test's own system store; skipped when run on its own.
TEST(TrustInPrivateStore, Download) {
    const char* endpoint = std::getenv("VELMORA_TRUST_ENDPOINT");
    if (endpoint == nullptr) {
        GTEST_SKIP() << "run by S3Transfer.ConfiguredBundleReplacesTheSystemStore";
    }
    // Builds its settings by hand, because this test runs in a child process without the fixture
    // and its peer. Bucket and key must match what the parent's peer serves.
    aws::S3Settings settings;
    settings.credentials = {"S3RVER", "S3RVER"};
    settings.region_configured = true;
    settings.endpoint = endpoint;
    settings.path_style = true;
    settings.max_attempts = 1;
    // The parent sets this variable and the two read below together with the endpoint, so once the
    // endpoint is found the others can be relied on.
    settings.ca_bundle = std::getenv("VELMORA_TRUST_BUNDLE");
    std::string result = "ok";
    try {
        s3_download_object(S3Client{settings, {}, [](double) {}}, "velmora-test-bucket",
                           "velmora/velmora.version", std::getenv("VELMORA_TRUST_OUT"));
    } catch (const Failure& failure) {
        result = failure.what();
    }
    // The outcome goes into a file, for failure as well as success, and the parent compares its
    // text. A failed download therefore does not fail this test itself.
    testing_support::write_text_file(std::getenv("VELMORA_TRUST_RESULT"), result);
}

TEST_F(S3Transfer, ConfiguredBundleReplacesTheSystemStore) {
    // Names apart: a store looks certificates up by name.
    const auto [peer_cert, peer_key] =
        testing_support::write_loopback_certificate(dir_.path(), "velmora-peer");
    const std::string other_cert =
        testing_support::write_loopback_certificate(dir_.path(), "velmora-other").cert;
    // The system store of the namespace trusts the peer, as its bundle file and
    // as a hashed entry of its directory.
    const std::string store = dir_ / "store";
    std::filesystem::create_directories(store);
    std::filesystem::copy_file(peer_cert, store + "/ca-certificates.crt");
    // OpenSSL finds a certificate in a directory by a file name made of its subject hash and a
    // number. The command prints eight hex digits and a line break, so the first eight characters
    // plus ".0" give that name.
    const CapturedRun hash = run_captured({"openssl", "x509", "-hash", "-noout", "-in", peer_cert});
    ASSERT_EQ(hash.status, 0);
    std::filesystem::copy_file(peer_cert, store + "/" + hash.out.substr(0, 8) + ".0");
    const S3FaultFront front(peer_->endpoint(), "[]", peer_cert, peer_key);
    // The link is resolved here, in the test program. Passed on unresolved, /proc/self/exe would
    // mean the shell that runs the command.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");

    // The store trusts the peer in all three cases, so the last one tells replacing from adding:
    // were the configured bundle merely added to the store, the download would still succeed.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "ok"},  // no bundle: the system store, which trusts the peer
        {peer_cert, "ok"},
        {other_cert, "SSL peer certificate"},  // the system store no longer counts
    };
    for (const auto& [bundle, expected] : cases) {
        SCOPED_TRACE(bundle);
        const std::string result = dir_ / "result";
        // Without the old result, the presence of the file proves that the child reached its end
        // in this pass.
        std::filesystem::remove(result);
        ::setenv("VELMORA_TRUST_ENDPOINT", front.endpoint().c_str(), 1);
        ::setenv("VELMORA_TRUST_BUNDLE", bundle.c_str(), 1);
        ::setenv("VELMORA_TRUST_OUT", (dir_ / "out").c_str(), 1);
        ::setenv("VELMORA_TRUST_RESULT", result.c_str(), 1);
        // The child inherits the variables set above. The bind mount covers /etc/ssl/certs only
        // inside the new namespace, so the machine's own store is unaffected. The word "sh" after
        // the script becomes $0, which makes the store $1 and the test binary $2; exec hands the
        // binary's exit status through.
        const CapturedRun run =
            run_captured({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                          "mount --bind \"$1\" /etc/ssl/certs || exit 99; exec \"$2\" "
                          "--gtest_filter=TrustInPrivateStore.Download",
                          "sh", store, self});
        ::unsetenv("VELMORA_TRUST_ENDPOINT");
        ::unsetenv("VELMORA_TRUST_BUNDLE");
        ::unsetenv("VELMORA_TRUST_OUT");
        ::unsetenv("VELMORA_TRUST_RESULT");
        // A failing status without a result file means that the child never got as far as the
        // download, for example because unshare or mount was not permitted. If there is a result,
        // it is judged whatever the status was.
        if (run.status != 0 && !std::filesystem::exists(result)) {
            GTEST_SKIP() << "no private mount namespace here: " << run.err;
        }
        EXPECT_NE(testing_support::read_text_file(result).find(expected), std::string::npos)
            << testing_support::read_text_file(result);
    }
}

// Sets proxy variables one case at a time and checks on the proxy's side whether the request came
// through it. The download must succeed in each case, so a variable that should be ignored points
// to an address where nothing answers: obeying it would turn into a failure.
TEST_F(S3Transfer, ProxyFromTheEnvironmentInEitherCase) {
    const testing_support::ForwardProxy proxy;
    const std::vector<std::string> names = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                            "https_proxy", "NO_PROXY",   "no_proxy"};
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        bool via_proxy;
    };
    const std::string nothing = "http://127.0.0.1:9";  // refuses every connection
    // In the case with both spellings only the lower-case variable names a working proxy, so
    // success proves that it wins over the upper-case one. The no_proxy case puts the peer's
    // address second in the list, so reading only the first entry would fail.
    const std::vector<Case> cases = {
        {"upper case", {{"HTTP_PROXY", proxy.url()}}, true},
        {"lower case", {{"http_proxy", proxy.url()}}, true},
        {"lower case first", {{"http_proxy", proxy.url()}, {"HTTP_PROXY", nothing}}, true},
        {"NO_PROXY", {{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "127.0.0.1"}}, false},
        {"no_proxy", {{"HTTP_PROXY", proxy.url()}, {"no_proxy", "localhost,127.0.0.1"}}, false},
        {"an https proxy is for https", {{"HTTPS_PROXY", nothing}}, false},
        {"ALL_PROXY is not read", {{"ALL_PROXY", nothing}, {"all_proxy", nothing}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [name, value] : c.env) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        // One proxy serves all cases and its request list keeps growing, so each case is judged by
        // the increase.
        const std::size_t before = proxy.requests().size();
        const std::string text = failure_of(client(peer_->endpoint()), "velmora/velmora.version");
        // The variables are removed before the checks, because a failing ASSERT leaves the test at
        // once and would leave them set for the tests that follow.
        for (const auto& [name, value] : c.env) {
            ::unsetenv(name.c_str());
        }
        EXPECT_EQ(text, "");
        EXPECT_EQ(testing_support::read_text_file(dir_ / "out"), "1.4.2\n");
        const auto requests = proxy.requests();
        ASSERT_EQ(requests.size(), before + (c.via_proxy ? 1 : 0));
        if (c.via_proxy) {
            // A proxy for plain HTTP is sent the full address in the request line, not just the
            // path, so the expected text includes the peer's endpoint.
            EXPECT_EQ(requests.back(),
                      "GET " + peer_->endpoint() + "/velmora-test-bucket/velmora/velmora.version");
        }
    }
}

}  // namespace
}  // namespace velmora::platform::s3
