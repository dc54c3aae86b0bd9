#include "platform/http.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "platform/curl_request.hpp"
#include "platform/failure.hpp"
#include "support/aws_test_support.hpp"
#include "support/health_server.hpp"
#include "support/loopback.hpp"
#include "support/s3_peer.hpp"
#include "support/temp_dir.hpp"

namespace velmora::platform {
namespace {

using testing_support::HealthServer;

class HttpGet : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server = new HealthServer(); }
    static void TearDownTestSuite() { delete server; }
    static HealthServer* server;
};
HealthServer* HttpGet::server = nullptr;

// What the call threw, or "" when it returned.
std::string failure_of(const std::string& url, const HttpGetOptions& options = {}) {
    const auto start = std::chrono::steady_clock::now();
    std::string text;
    try {
        http_get(url, options);
    } catch (const Failure& f) {
        EXPECT_EQ(f.kind(), FailureKind::Http);
        text = f.what();
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::cout << "  " << url << " ended after " << took.count() << " s: " << text << "\n";
    return text;
}

TEST_F(HttpGet, GivesTheFinalStatusAndBody) {
    struct Case {
        std::string path;
        long status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/health", 200, R"({"status":"ok"})"},
        {"/unavailable", 503, R"({"status":"ok"})"},
        {"/not-found", 404, "no such page"},
        {"/redirect/30", 200, R"({"status":"ok"})"},  // exactly the allowed number of hops
        {"/empty", 200, ""},
    };
    for (const auto& c : cases) {
        const HttpResponse response = http_get(server->url(c.path));
        EXPECT_EQ(response.status, c.status) << c.path;
        EXPECT_EQ(response.body, c.body) << c.path;
    }
}

TEST_F(HttpGet, BodyUpToTheLimitIsKeptWhole) {
    EXPECT_EQ(http_get(server->url("/exact-limit")).body.size(), size_t{1} << 20);
}

TEST_F(HttpGet, CompressedAnswerIsNeitherDecodedNorRequested) {
    const HttpResponse response = http_get(server->url("/gzip-bomb"));
    EXPECT_EQ(response.status, 200);
    ASSERT_GE(response.body.size(), 2u);
    EXPECT_LT(response.body.size(), size_t{1} << 20);
    EXPECT_EQ(response.body.substr(0, 2), "\x1f\x8b");  // the gzip bytes as sent
}

TEST_F(HttpGet, HostileOrBrokenAnswersFailInBoundedTime) {
    struct Case {
        std::string path;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"/redirect/31", "Maximum (30) redirects followed"},
        {"/loop", "Maximum (30) redirects followed"},
        {"/to-file", "Protocol \"file\" not supported"},
        {"/over-limit", "response body exceeds 1048576 bytes"},
        {"/endless", "response body exceeds 1048576 bytes"},
        {"/endless-headers", "Too large response headers"},
        {"/stall", "no data received for 3 seconds"},
        {"/no-answer", "no data received for 3 seconds"},
    };
    for (const auto& c : cases) {
        const std::string url = server->url(c.path);
        const std::string text = failure_of(url);
        EXPECT_NE(text.find(c.text), std::string::npos) << c.path << ": " << text;
        EXPECT_NE(text.find(url), std::string::npos) << text;
        EXPECT_EQ(text.find("root:"), std::string::npos) << text;
    }
}

TEST_F(HttpGet, TotalTimeBoundsASteadyTrickle) {
    HttpGetOptions options;
    options.total_timeout_sec = 2;
    const std::string text = failure_of(server->url("/trickle"), options);
    EXPECT_NE(text.find("Operation timed out after"), std::string::npos) << text;
}

TEST(HttpGetWithoutServer, RefusedConnectionNamesTheUrl) {
    const std::string url =
        "http://127.0.0.1:" + std::to_string(testing_support::free_loopback_port()) + "/health";
    const std::string text = failure_of(url);
    EXPECT_EQ(text.rfind("GET " + url + ": Failed to connect to 127.0.0.1 port", 0), 0u) << text;
}

// Connecting and waiting for the answer have limits of their own. A listener whose
// accept queue is full drops the probe's SYN, so the connection stands only with
// the SYN's retransmission, one second later; the server then answers after 2.5 s
// more. Each wait is under its 3 s limit, the two together are not.
TEST(HttpGetSlowConnect, AnswerWaitStartsOnceConnected) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // Fills the accept queue.
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), length), 0);

    std::thread server([listener] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ::close(::accept(listener, nullptr, nullptr));  // the filler: room for the probe
        const int probe = ::accept(listener, nullptr, nullptr);
        char request[4096];
        (void)!::read(probe, request, sizeof request);
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Length: 15\r\nConnection: close\r\n\r\n"
            R"({"status":"ok"})";
        (void)!::write(probe, answer.data(), answer.size());
        ::close(probe);
    });
    const auto start = std::chrono::steady_clock::now();
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
    std::string text;
    HttpResponse response;
    try {
        response = http_get(url);
    } catch (const Failure& f) {
        text = f.what();
    }
    server.join();
    ::close(filler);
    ::close(listener);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    ASSERT_GT(took.count(), 3.0) << "the SYN was not dropped: the setup shows nothing";
    EXPECT_EQ(text, "");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, R"({"status":"ok"})");
}

TEST(HttpGetWithoutServer, OnlyHttpAndHttpsAreSpoken) {
    EXPECT_NE(failure_of("file:///etc/passwd").find("not supported"), std::string::npos);
}

TEST_F(HttpGet, NeverGoesThroughAProxy) {
    const testing_support::ForwardProxy proxy;
    const testing_support::TempDir home;
    testing_support::AwsEnvGuard env(home.path());
    env.set({{"http_proxy", proxy.url()}, {"HTTP_PROXY", proxy.url()}});
    EXPECT_EQ(http_get(server->url("/health")).status, 200);
    EXPECT_TRUE(proxy.requests().empty());
}

TEST(CurlRequest, RefusedOptionIsAFailure) {
    CurlRequest request("http://127.0.0.1/", ProxyUse::none);
    EXPECT_THROW(request.set(CURLOPT_PROTOCOLS_STR, "no-such-protocol"), Failure);
}

TEST(CurlRequest, UserInformationNeverReachesTheText) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://user:secret@127.0.0.1:8/p?q=a@b", "http://127.0.0.1:8/p?q=a@b"},
        {"https://user@host", "https://host"},
        {"http://a@b@host/x", "http://host/x"},
        {"http://127.0.0.1/path@here", "http://127.0.0.1/path@here"},
        {"no scheme@host", "no scheme@host"},
    };
    for (const auto& [url, shown] : cases) {
        EXPECT_EQ(url_without_user_info(url), shown) << url;
    }
    CurlRequest request("http://user:secret@127.0.0.1:1/", ProxyUse::none);
    const std::string text = request.failure_text("GET", request.error_text(request.perform()));
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("GET http://127.0.0.1:1/: ", 0), 0u) << text;
}

}  // namespace
}  // namespace velmora::platform
