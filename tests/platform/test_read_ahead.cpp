// A source read in a thread of its own, a few blocks ahead: the reader gets the same
// bytes in the same order, then the same end or failure, and going away never waits
// for more than the read under way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/read_ahead.hpp"

namespace velmora::platform {
namespace {

// A source of `total` numbered bytes handed out in pieces of at most `piece`, then
// the end, or -1 "broken" when `fails`.
ByteSource counting_source(size_t total, size_t piece, bool fails) {
    return [total, piece, fails, sent = size_t{0}](char* buffer, size_t size,
                                                   std::string& why) mutable -> ssize_t {
        if (sent == total) {
            if (fails) {
                why = "broken";
                return -1;
            }
            return 0;
        }
        const size_t n = std::min({size, piece, total - sent});
        for (size_t i = 0; i < n; ++i) {
            buffer[i] = static_cast<char>((sent + i) % 251);
        }
        sent += n;
        return static_cast<ssize_t>(n);
    };
}

// Reads `ahead` to its end; returns what it gave, and the last result and reason.
std::string read_all(ReadAhead& ahead, ssize_t& last, std::string& why) {
    std::string got;
    const char* data = nullptr;
    while ((last = ahead.next(data, why)) > 0) {
        got.append(data, static_cast<size_t>(last));
    }
    return got;
}

TEST(ReadAhead, HandsOnEveryByteInOrderThenTheEndOrTheFailureAgainAndAgain) {
    struct Case {
        size_t total, piece, block, blocks;
        bool fails;
    };
    for (const Case& c : {Case{0, 10, 16, 2, false}, Case{1000, 7, 16, 1, false},
                          Case{100000, 4096, 4096, 4, false}, Case{100000, 100, 64, 3, true},
                          Case{0, 10, 16, 2, true}}) {
        SCOPED_TRACE(std::to_string(c.total) + " bytes, fails " + std::to_string(c.fails));
        ReadAhead ahead(counting_source(c.total, c.piece, c.fails), c.block, c.blocks);
        ssize_t last = 0;
        std::string why;
        const std::string got = read_all(ahead, last, why);
        ASSERT_EQ(got.size(), c.total);
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i], static_cast<char>(i % 251)) << "at " << i;
        }
        EXPECT_EQ(last, c.fails ? -1 : 0);
        EXPECT_EQ(why, c.fails ? "broken" : "");
        const char* data = nullptr;
        std::string again;
        EXPECT_EQ(ahead.next(data, again), last);
        EXPECT_EQ(again, why);
    }
}

TEST(ReadAhead, ABlockStaysWholeUntilTheNextCall) {
    // Each block handed out holds one repeated letter; the source runs ahead while the
    // reader holds a block, and must not write into it.
    std::atomic<int> calls{0};
    ReadAhead ahead(
        [&](char* buffer, size_t size, std::string&) -> ssize_t {
            const int call = calls++;
            if (call == 50) {
                return 0;
            }
            std::memset(buffer, 'a' + call % 26, size);
            return static_cast<ssize_t>(size);
        },
        256, 3);
    const char* data = nullptr;
    std::string why;
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(ahead.next(data, why), 256);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        EXPECT_EQ(std::string(data, 256), std::string(256, static_cast<char>('a' + i % 26)));
    }
    EXPECT_EQ(ahead.next(data, why), 0);
}

TEST(ReadAhead, AThrowingSourceFailsTheRead) {
    ReadAhead ahead(
        [](char*, size_t, std::string&) -> ssize_t { throw std::runtime_error("gone"); }, 16, 2);
    ssize_t last = 0;
    std::string why;
    EXPECT_EQ(read_all(ahead, last, why), "");
    EXPECT_EQ(last, -1);
    EXPECT_EQ(why, "gone");
}

// A reader that stops early (its unpack failed) must not wait for the rest of the
// source: only for the read under way. A hang here ends the test by its timeout.
TEST(ReadAhead, GoingAwayStopsAnEndlessSourceAndWaitsForASlowRead) {
    {
        ReadAhead ahead(counting_source(SIZE_MAX, 1 << 16, false), 1 << 16, 4);
        const char* data = nullptr;
        std::string why;
        ASSERT_GT(ahead.next(data, why), 0);
    }
    std::atomic<bool> in_read{false};
    std::atomic<bool> read_returned{false};
    {
        ReadAhead ahead(
            [&](char* buffer, size_t, std::string&) -> ssize_t {
                in_read = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                buffer[0] = 'x';
                read_returned = true;
                return 1;
            },
            16, 2);
        while (!in_read) {
            std::this_thread::yield();
        }
    }
    EXPECT_TRUE(read_returned);
}

}  // namespace
}  // namespace velmora::platform
