// Container and instance metadata sources against a real HTTP server on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/aws/aws_config.hpp"
#include "platform/aws/aws_metadata.hpp"
#include "platform/failure.hpp"
#include "support/aws_test_support.hpp"
#include "support/s3_peer.hpp"

namespace velmora::platform::aws {
namespace {

using namespace testing_support;
using Requests = std::vector<std::string>;

// Runs the whole settings lookup against loopback servers and checks which metadata requests it
// sends, with which headers, and how it words a failure. Each server test loads routes into a fake
// server, points a temporary environment at it, calls resolve_s3_settings and then reads the
// server's request log. That log keeps growing for the life of the server, so the indexes and
// counts checked late in a test include its earlier lookups. A last group covers the choice of the
// endpoint address and a service that accepts connections but stays silent.
const char* const ROLE_PATH = "/latest/meta-data/iam/security-credentials/";

// The expiry in 2999 keeps the credentials current. key_id is pasted in as it is, so it must not
// need JSON escaping.
std::string creds_json(const std::string& key_id) {
    return R"({"Code": "Success", "AccessKeyId": ")" + key_id +
           R"(", "SecretAccessKey": "s3cr3t", "Token": "t0ken", "Expiration": "2999-01-01T00:00:00Z"})";
}

// Only the token route takes token_status; the role and credentials routes stay in place, so a
// test with 403 can show that they are not asked. The role name ends in a newline while the next
// route has none, so the lookup must trim the name before adding it to the path. The credentials
// are JSON inside a JSON string, hence json_quote.
std::string imds_routes(int token_status) {
    return std::string(R"({"PUT /latest/api/token": {"status": )") + std::to_string(token_status) +
           R"(, "body": "imds-session"}, "GET )" + ROLE_PATH + R"(": {"body": "device-role\n"},)" +
           R"( "GET )" + ROLE_PATH + R"(device-role": {"body": )" +
           json_quote(creds_json("AKIMDS")) + "}}";
}

// Returns a marker instead of failing when nothing is thrown, so that the caller's comparison
// fails and prints it. Exceptions other than Failure pass through.
std::string failure_text(const std::function<void()>& action) {
    try {
        action();
    } catch (const Failure& failure) {
        return failure.what();
    }
    return "(no failure)";
}

// A temporary HOME with no AWS files and instance metadata pointed at `server`.
struct Device {
    // home must stay declared before env: members are built in this order and env needs the path.
    // Destruction runs in reverse, so the environment guard goes before the directory does.
    TempDir home;
    AwsEnvGuard env{home.path()};
    explicit Device(const AwsFakeServer& server) {
        env.set({{"AWS_EC2_METADATA_DISABLED", ""},
                 {"AWS_EC2_METADATA_SERVICE_ENDPOINT", server.url()}});
    }
};

TEST(Container, FullUriWithTokenFromFileBeforeTheVariable) {
    AwsFakeServer server;
    server.set_routes(R"({"GET /creds": {"body": )" + json_quote(creds_json("AKCONTAINER")) + "}}");
    Device device(server);
    write_text_file(device.home / "token", "file-token\n");
    // Both token variables are set to show that the file wins, and its trailing newline must not
    // reach the header. The query ?x=1 does not appear in the logged request.
    device.env.set({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", server.url() + "/creds?x=1"},
                    {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", device.home / "token"},
                    {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "env-token"}});
    const S3Settings settings = resolve_s3_settings();
    EXPECT_EQ(settings.credentials.access_key_id, "AKCONTAINER");
    EXPECT_EQ(settings.credentials.session_token, "t0ken");
    EXPECT_EQ(settings.credential_source, "container credentials endpoint");
    EXPECT_EQ(server.requests(), Requests{"GET /creds"});
    EXPECT_EQ(server.request_header(0, "authorization"), "file-token");

    // A second lookup sends a new request, logged at index 1, and now takes the token from the
    // variable.
    device.env.set({{"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", ""}});
    resolve_s3_settings();
    EXPECT_EQ(server.request_header(1, "authorization"), "env-token");
}

TEST(Container, RefusesPlainHttpBeyondThisHostAndBadAnswers) {
    AwsFakeServer server;
    server.set_routes(
        R"({"GET /denied": {"status": 403, "body": "no"}, "GET /junk": {"body": "AKs3cr3t"}})");
    Device device(server);
    for (const char* uri : {"http://192.0.2.1/creds", "http://169.254.170.3/creds",
                            "http://127.0.0.1.example.com/creds", "ftp://127.0.0.1/creds"}) {
        device.env.set({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", uri}});
        EXPECT_NE(
            failure_text([] { resolve_s3_settings(); }).find("AWS_CONTAINER_CREDENTIALS_FULL_URI"),
            std::string::npos)
            << uri;
    }
    device.env.set({{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "@192.0.2.1/creds"}});
    EXPECT_EQ(failure_text([] { resolve_s3_settings(); }),
              "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI does not begin with \"/\"");
    // A line break here would end the request line early and start a header of its own.
    device.env.set({{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/creds\r\nX-Injected: 1"}});
    EXPECT_EQ(failure_text([] { resolve_s3_settings(); }),
              "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI holds a byte other than visible ASCII");
    // The token goes into a header: a control byte in it is refused before any request.
    device.env.set({{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", ""},
                    {"AWS_CONTAINER_CREDENTIALS_FULL_URI", server.url() + "/denied"},
                    {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "tok\x01en"}});
    EXPECT_EQ(failure_text([] { resolve_s3_settings(); }),
              "The container authorization token holds a byte other than visible ASCII, space or "
              "tab");
    device.env.set({{"AWS_CONTAINER_AUTHORIZATION_TOKEN", ""}});
    EXPECT_EQ(failure_text([] { resolve_s3_settings(); }),
              "The container credentials endpoint answered HTTP 403");
    // The body is not JSON. Comparing the whole message also shows that the body is not quoted in
    // it, as it could hold a secret.
    device.env.set({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", server.url() + "/junk"}});
    EXPECT_EQ(failure_text([] { resolve_s3_settings(); }),
              "The container credentials endpoint did not return a JSON object");
    // A failing container source ends the chain: instance metadata is never asked.
    EXPECT_EQ(server.requests(), (Requests{"GET /denied", "GET /junk"}));
}

TEST(InstanceMetadata, SessionTokenThenRoleThenCredentials) {
    AwsFakeServer server;
    server.set_routes(imds_routes(200));
    Device device(server);
    const S3Settings settings = resolve_s3_settings();
    EXPECT_EQ(settings.credentials.access_key_id, "AKIMDS");
    EXPECT_EQ(settings.credential_source, "EC2 instance metadata");
    // The role name in the second answer completes the path of the third request.
    EXPECT_EQ(server.requests(), (Requests{"PUT /latest/api/token", std::string("GET ") + ROLE_PATH,
                                           std::string("GET ") + ROLE_PATH + "device-role"}));
    // The token is requested for 21600 seconds, which is six hours; both later requests must carry
    // it.
    EXPECT_EQ(server.request_header(0, "x-aws-ec2-metadata-token-ttl-seconds"), "21600");
    EXPECT_EQ(server.request_header(1, "x-aws-ec2-metadata-token"), "imds-session");
    EXPECT_EQ(server.request_header(2, "x-aws-ec2-metadata-token"), "imds-session");
}

TEST(MetadataSources, NeverGoThroughAProxy) {
    const testing_support::ForwardProxy proxy;
    AwsFakeServer server;
    server.set_routes(imds_routes(200));
    Device device(server);
    // Both spellings are set because HTTP clients differ in which one they read.
    device.env.set({{"HTTP_PROXY", proxy.url()}, {"http_proxy", proxy.url()}});
    EXPECT_EQ(resolve_s3_settings().credential_source, "EC2 instance metadata");

    server.set_routes(R"({"GET /creds": {"body": )" + json_quote(creds_json("AKCONTAINER")) + "}}");
    device.env.set({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", server.url() + "/creds"}});
    EXPECT_EQ(resolve_s3_settings().credentials.access_key_id, "AKCONTAINER");
    EXPECT_TRUE(proxy.requests().empty());
    // Three requests for instance metadata (token, role, credentials) and one for the container
    // make four; set_routes swaps the answers but keeps the log.
    EXPECT_EQ(server.requests().size(), 4u);
}

TEST(InstanceMetadata, RefusedTokenOrNoRoleMeansNoCredentials) {
    AwsFakeServer server;
    server.set_routes(imds_routes(403));
    Device device(server);
    // When no source delivers, the message lists them in the order they were tried, each with its
    // reason. The two searches below cover that list from environment variables to instance
    // metadata.
    const std::string refused = failure_text([] { resolve_s3_settings(); });
    EXPECT_NE(refused.find("no credentials found; tried environment variables (not set), web "
                           "identity (not configured), profile \"default\""),
              std::string::npos)
        << refused;
    EXPECT_NE(refused.find("container credentials (not configured), EC2 instance metadata (its "
                           "token request was refused with HTTP 403)"),
              std::string::npos)
        << refused;
    // No fallback to unauthenticated requests.
    EXPECT_EQ(server.requests(), Requests{"PUT /latest/api/token"});

    // Only the token route is left, so the role listing gets a 404, which is reported as an
    // instance without a role.
    server.set_routes(R"({"PUT /latest/api/token": {"body": "tok"}})");
    EXPECT_NE(
        failure_text([] { resolve_s3_settings(); }).find("the instance has no IAM role (HTTP 404)"),
        std::string::npos);
}

TEST(InstanceMetadata, EndpointModes) {
    EXPECT_EQ(imds_endpoint(std::nullopt, std::nullopt), "http://169.254.169.254");
    EXPECT_EQ(imds_endpoint(std::nullopt, "IPv6"), "http://[fd00:ec2::254]");
    // An explicit endpoint wins over the mode and loses its trailing slash, so that paths starting
    // with "/" can be appended.
    EXPECT_EQ(imds_endpoint("http://[::1]:8080/", "IPv6"), "http://[::1]:8080");
    EXPECT_THROW(imds_endpoint(std::nullopt, "IPv5"), Failure);
}

// A listening socket that never accepts: connections complete but no answer comes,
// as with a metadata address that swallows packets.
struct SilentListener {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    SilentListener() {
        // The zeroed address leaves the port at 0, which makes the kernel pick a free one;
        // getsockname then reads it back. The kernel completes connections for a listening socket
        // by itself, so a client connects and then waits for an answer.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
        EXPECT_EQ(::listen(fd, 8), 0);
        EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
        port = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(fd); }
};

TEST(InstanceMetadata, SilentServiceGivesUpQuickly) {
    SilentListener silent;
    TempDir home;
    AwsEnvGuard env(home.path());
    env.set(
        {{"AWS_EC2_METADATA_DISABLED", ""},
         {"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:" + std::to_string(silent.port)}});
    const auto start = std::chrono::steady_clock::now();
    const std::string text = failure_text([] { resolve_s3_settings(); });
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    std::printf("silent instance metadata: no credentials after %lld ms\n",
                static_cast<long long>(elapsed.count()));
    EXPECT_NE(text.find("no credentials found"), std::string::npos) << text;
    // The silent service is recorded as one more source without credentials, its own error given
    // in brackets, and the lookup ends with the usual summary.
    EXPECT_NE(text.find("EC2 instance metadata (EC2 instance metadata: "), std::string::npos)
        << text;
}

}  // namespace
}  // namespace velmora::platform::aws
