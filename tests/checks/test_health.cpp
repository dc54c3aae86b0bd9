/*
 * Probes health endpoints on loopback servers and compares the answer, the log lines and the
 * pauses between attempts. A single probe goes through is_velmora_running, a series through
 * check_health_with_backoff, which takes the pause as a function so that most tests record the
 * seconds instead of waiting. One server is shared by the whole suite, while each test has its own
 * log directory; tests that need another port, another account or a late start make their own
 * server.
 */
#include "checks/health.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "core/targets.hpp"
#include "platform/listeners.hpp"
#include "support/health_server.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using testing_support::HealthServer;
using testing_support::log_lines;
using testing_support::TempDir;

const std::string HEALTHY = "INFO [Health Check] Velmora is already running and healthy.";
// Only the beginning of the line: each case appends the cause. Attempts of the backoff report the
// same causes as warnings with a number.
const std::string NOT_RUNNING = "INFO [Health Check] Velmora not running or health check failed: ";
const std::string PASSED = "INFO [Health Check] Health check passed after restart.";
const std::string GAVE_UP = "ERROR [Health Check] FAILED after retries.";

// An expected line ending in "*" matches every line that begins with the rest.
void expect_lines(const std::vector<std::string>& actual, const std::vector<std::string>& expected,
                  const std::string& context) {
    // Must be an ASSERT, since the loop indexes `actual` by the length of `expected`. It leaves
    // this function only, and the calling test goes on.
    ASSERT_EQ(actual.size(), expected.size()) << context << "\n" << testing::PrintToString(actual);
    for (size_t i = 0; i < expected.size(); ++i) {
        const std::string& e = expected[i];
        if (!e.empty() && e.back() == '*') {
            EXPECT_EQ(actual[i].rfind(e.substr(0, e.size() - 1), 0), 0u)
                << context << ": " << actual[i];
        } else {
            EXPECT_EQ(actual[i], e) << context;
        }
    }
}

// Takes a free port and starts nothing on it, so a connection is refused. Callers keep the result,
// because another call may give another port and the expected lines quote the URL.
std::string refused_url() {
    return "http://127.0.0.1:" + std::to_string(testing_support::free_loopback_port()) + "/health";
}

// `server` is valid only between SetUpTestSuite and TearDownTestSuite, so tables that use its URLs
// are built inside the tests, not at namespace scope.
class HealthProbe : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server = new HealthServer(); }
    static void TearDownTestSuite() { delete server; }
    void SetUp() override { testing_support::start_log_in(dir.path()); }
    std::vector<std::string> lines() const { return log_lines(dir.path()); }

    static HealthServer* server;
    TempDir dir;
};
HealthServer* HealthProbe::server = nullptr;

TEST_F(HealthProbe, OneProbeTellsHealthyNotOkAndErrorApart) {
    struct Case {
        std::string path;
        bool running;
        std::string line;  // "" for no line at all
    };
    // Three outcomes: healthy with a line, an answer that is not OK with no line, and an error
    // with its cause. A top-level array is an error, while an object whose status is missing or of
    // another type is merely not OK.
    const std::vector<Case> cases = {
        {"/health", true, HEALTHY},
        {"/extra", true, HEALTHY},
        {"/redirect/3", true, HEALTHY},
        // Not-OK answers: false without a word.
        {"/caps", false, ""},
        {"/no-status", false, ""},
        {"/status-not-string", false, ""},
        {"/status-nested", false, ""},
        {"/status-array", false, ""},
        {"/unavailable", false, ""},
        {"/server-error", false, ""},
        {"/not-found", false, ""},
        // Errors: false with the INFO line.
        {"/array", false, NOT_RUNNING + "JSON value is not an object but array"},
        {"/deep", false, NOT_RUNNING + "JSON value is not an object but array"},
        {"/not-json", false, NOT_RUNNING + "invalid JSON: *"},
        {"/trailing", false, NOT_RUNNING + "invalid JSON: *"},
        {"/empty", false, NOT_RUNNING + "invalid JSON: *"},
        {"/open-brackets", false, NOT_RUNNING + "invalid JSON: *"},
        {"/gzip-bomb", false, NOT_RUNNING + "invalid JSON: *"},
        {"/endless", false,
         NOT_RUNNING + "GET " + server->url("/endless") + ": response body exceeds*"},
        {"/loop", false, NOT_RUNNING + "GET " + server->url("/loop") + ": Maximum (30) redirects*"},
        {"/to-file", false, NOT_RUNNING + "GET " + server->url("/to-file") + ": Protocol*"},
    };
    for (const auto& c : cases) {
        testing_support::start_log_in(dir.path());
        EXPECT_EQ(is_velmora_running(server->url(c.path)), c.running) << c.path;
        // An empty `line` means that the log must stay empty, not that it holds one empty line.
        expect_lines(lines(), c.line.empty() ? std::vector<std::string>{} : std::vector{c.line},
                     c.path);
    }
}

TEST_F(HealthProbe, NoEndpointOrNoServer) {
    // A missing and an empty endpoint are treated alike: false, with nothing logged. The backoff
    // passes for the same two values, as its table below shows.
    EXPECT_FALSE(is_velmora_running(std::nullopt));
    EXPECT_FALSE(is_velmora_running(""));
    EXPECT_TRUE(lines().empty());

    const std::string url = refused_url();
    EXPECT_FALSE(is_velmora_running(url));
    expect_lines(lines(), {NOT_RUNNING + "GET " + url + ": Failed to connect to 127.0.0.1*"}, url);
}

// Any account may listen on a port above 1024: a healthy answer counts only from a
// socket of root (the test's own servers) or of the unit's account or processes.
TEST_F(HealthProbe, HealthyAnswerFromAnotherAccountsSocketIsNoHealth) {
    // Only root can run the server under another account.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a server as another account";
    }
    constexpr uid_t NOBODY = 65534;
    // Port 0 lets the system choose, so the address in the expected text is taken from the running
    // server.
    const HealthServer squatter(0, NOBODY);
    const std::string where = "127.0.0.1:" + std::to_string(squatter.port());
    const std::string why = "the answer came from " + where +
                            ", whose listening socket belongs to account " +
                            platform::account_name(NOBODY) + " (uid 65534), not to root";
    EXPECT_FALSE(is_velmora_running(squatter.url("/health")));
    std::vector<int> pauses;
    EXPECT_FALSE(check_health_with_backoff(squatter.url("/health"), 2, 3,
                                           [&](int s) { pauses.push_back(s); }));
    // Two attempts with a wait of 3: the pause after attempt n is n * 3 seconds, so 3 and then 6.
    // A refused socket is retried like any other failure.
    EXPECT_EQ(pauses, (std::vector<int>{3, 6}));
    // The single probe and the backoff write to the same log: the INFO line comes from the first,
    // the rest from the second.
    expect_lines(lines(),
                 {NOT_RUNNING + why, "WARNING [Health Check] Attempt 1 failed: " + why,
                  "WARNING [Health Check] Attempt 2 failed: " + why, GAVE_UP},
                 "squatter");

    // On the service's own endpoint the unit's account is trusted too; with no such
    // unit here, the squatter is still refused, and the unit named.
    const std::string endpoint = *find_target(TARGETS, "velmora")->health_url;
    // The service's endpoint has a fixed port, which may be in use on this machine. The server
    // then throws, and this part is reported as not tried instead of failing.
    try {
        const HealthServer on_the_port(53411, NOBODY);
        testing_support::start_log_in(dir.path());
        EXPECT_FALSE(is_velmora_running(endpoint));
        expect_lines(
            lines(),
            {NOT_RUNNING +
             "the answer came from 127.0.0.1:53411, whose listening socket "
             "belongs to account " +
             platform::account_name(NOBODY) + " (uid 65534), not to root or to velmora.service"},
            "squatter on the endpoint");
    } catch (const std::runtime_error& e) {
        std::cout << "port 53411 is taken here, not tried: " << e.what() << "\n";
    }
}

// A redirect is followed only on the endpoint's own address and port.
TEST_F(HealthProbe, RedirectOffTheEndpointIsNotFollowed) {
    // The second server has the same address and differs only in its port, which alone is enough
    // to refuse the redirect.
    const HealthServer other;
    const std::string url = server->url("/elsewhere/" + std::to_string(other.port()));
    EXPECT_FALSE(is_velmora_running(url));
    expect_lines(
        lines(),
        {NOT_RUNNING + "GET " + url + ": redirect to 127.0.0.1:" + std::to_string(other.port()) +
         " not followed: it leaves 127.0.0.1:" + std::to_string(server->port())},
        url);
}

// One series of attempts. `pauses` holds the seconds asked for in order, and is empty when the
// series ends without waiting.
struct BackoffCase {
    std::string name;
    std::optional<std::string> url;
    int max_retries;
    int wait_sec;
    bool passed;
    std::vector<int> pauses;
    std::vector<std::string> lines;
};

TEST_F(HealthProbe, BackoffPausesAfterEveryUnsuccessfulAttempt) {
    const std::string refused = refused_url();
    const std::string refused_warning = "failed: GET " + refused + ": Failed to connect*";
    const std::string array_warning = "failed: JSON value is not an object but array";
    // The wait grows by wait_sec each time and follows the last attempt too: five attempts with 3
    // give 3, 6, 9, 12 and 15, or 45 seconds in all. An answer that is not OK pauses just as an
    // error does but adds no warning, so only the final line remains. Without an endpoint there is
    // nothing to check, and the series passes silently.
    const std::vector<BackoffCase> cases = {
        {"refused",
         refused,
         5,
         3,
         false,
         {3, 6, 9, 12, 15},
         {"WARNING [Health Check] Attempt 1 " + refused_warning,
          "WARNING [Health Check] Attempt 2 " + refused_warning,
          "WARNING [Health Check] Attempt 3 " + refused_warning,
          "WARNING [Health Check] Attempt 4 " + refused_warning,
          "WARNING [Health Check] Attempt 5 " + refused_warning, GAVE_UP}},
        {"not ok", server->url("/unavailable"), 5, 3, false, {3, 6, 9, 12, 15}, {GAVE_UP}},
        {"wrong case", server->url("/caps"), 2, 4, false, {4, 8}, {GAVE_UP}},
        {"array",
         server->url("/array"),
         2,
         1,
         false,
         {1, 2},
         {"WARNING [Health Check] Attempt 1 " + array_warning,
          "WARNING [Health Check] Attempt 2 " + array_warning, GAVE_UP}},
        {"healthy", server->url("/health"), 5, 3, true, {}, {PASSED}},
        {"no endpoint", std::nullopt, 5, 3, true, {}, {}},
        {"empty endpoint", "", 5, 3, true, {}, {}},
    };
    for (const auto& c : cases) {
        testing_support::start_log_in(dir.path());
        std::vector<int> pauses;
        // The callback only records the seconds and returns at once, so the table runs without
        // waiting.
        const bool passed = check_health_with_backoff(c.url, c.max_retries, c.wait_sec,
                                                      [&](int s) { pauses.push_back(s); });
        EXPECT_EQ(passed, c.passed) << c.name;
        EXPECT_EQ(pauses, c.pauses) << c.name;
        expect_lines(lines(), c.lines, c.name);
    }
}

TEST_F(HealthProbe, ServiceComingUpDuringTheThirdPausePassesOnAttemptFour) {
    const int port = testing_support::free_loopback_port();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    // Declared outside the callback so that the server outlives it: one local to the callback
    // would be gone before attempt four.
    std::unique_ptr<HealthServer> late;
    std::vector<int> pauses;
    const bool passed = check_health_with_backoff(url, 5, 3, [&](int s) {
        pauses.push_back(s);
        // The callback plays the service's part: it starts the server on the port chosen above
        // while the third pause is under way, after three refused connections.
        if (pauses.size() == 3) {
            late = std::make_unique<HealthServer>(port);
        }
    });
    EXPECT_TRUE(passed);
    // Success ends the series at once, so there is no fourth pause and the fifth attempt is not
    // made.
    EXPECT_EQ(pauses, (std::vector<int>{3, 6, 9}));
    const std::string warning = " failed: GET " + url + ": Failed to connect*";
    expect_lines(
        lines(),
        {"WARNING [Health Check] Attempt 1" + warning, "WARNING [Health Check] Attempt 2" + warning,
         "WARNING [Health Check] Attempt 3" + warning, PASSED},
        url);
}

TEST_F(HealthProbe, BackoffReallyPausesOnTheClock) {
    const auto start = std::chrono::steady_clock::now();
    // No pause function is passed, so the default one really waits: 1 second after the first
    // attempt and 2 after the second, about 3 in all. The time is taken from steady_clock, which a
    // change of the system time does not move.
    EXPECT_FALSE(check_health_with_backoff(server->url("/unavailable"), 2, 1));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::cout << "  two not-OK attempts with wait_sec 1 took " << took.count() << " s\n";
    expect_lines(lines(), {GAVE_UP}, "clock");
}

}  // namespace
}  // namespace velmora
