// STS web identity and the order of the credential chain: a source is asked
// only when every earlier one yields nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/aws_config.hpp"
#include "platform/failure.hpp"
#include "support/aws_test_support.hpp"

namespace velmora::platform {
namespace {

using testing_support::AwsEnvGuard;
using testing_support::AwsFakeServer;
using testing_support::TempDir;
using testing_support::write_text_file;
using Env = std::map<std::string, std::string>;
using Requests = std::vector<std::string>;

const char* const ROLE = "arn:aws:iam::123456789012:role/path/device+role";

std::string quote(const std::string& text) {
    return nlohmann::json(text).dump();
}

std::string sts_answer(const std::string& key_id) {
    return "<AssumeRoleWithWebIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
           "<AssumeRoleWithWebIdentityResult><Credentials><AccessKeyId>" +
           key_id +
           "</AccessKeyId><SecretAccessKey>s3cr3t</SecretAccessKey><SessionToken>t0ken"
           "</SessionToken><Expiration>2999-01-01T00:00:00Z</Expiration></Credentials>"
           "</AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>";
}

// Every source the chain might reach, all served by one loopback server: STS,
// the container endpoint and instance metadata.
std::string all_routes() {
    const std::string creds = R"({"AccessKeyId": "AKMETA", "SecretAccessKey": "s", "Token": "t"})";
    return R"({"POST /": {"body": )" + quote(sts_answer("ASIASTS")) +
           R"(}, "GET /container": {"body": )" + quote(creds) +
           R"(}, "PUT /latest/api/token": {"body": "tok"},)"
           R"( "GET /latest/meta-data/iam/security-credentials/": {"body": "r"},)"
           R"( "GET /latest/meta-data/iam/security-credentials/r": {"body": )" +
           quote(creds) + "}}";
}

// A temporary HOME whose files and STS / instance metadata point at `server`.
struct Device {
    TempDir home;
    AwsEnvGuard env{home.path()};
    explicit Device(const AwsFakeServer& server) {
        std::filesystem::create_directories(home / ".aws");
        write_text_file(home / "web-token", "eyJ.web.token\n");
        env.set({{"AWS_EC2_METADATA_DISABLED", ""},
                 {"AWS_EC2_METADATA_SERVICE_ENDPOINT", server.url()},
                 {"AWS_ENDPOINT_URL_STS", server.url()}});
    }
};

TEST(WebIdentity, EnvironmentRoleBeatsProfileKeys) {
    AwsFakeServer server;
    server.set_routes(all_routes());
    Device device(server);
    write_text_file(device.home / ".aws/credentials",
                    "[default]\naws_access_key_id = AKFILE\naws_secret_access_key = s\n");
    device.env.set({{"AWS_WEB_IDENTITY_TOKEN_FILE", device.home / "web-token"},
                    {"AWS_ROLE_ARN", ROLE},
                    {"AWS_ROLE_SESSION_NAME", "device 7"}});
    const S3Settings settings = resolve_s3_settings();
    EXPECT_EQ(settings.credentials.access_key_id, "ASIASTS");
    EXPECT_EQ(settings.credentials.session_token, "t0ken");
    EXPECT_EQ(settings.credentials.expiration, "2999-01-01T00:00:00Z");
    ASSERT_EQ(server.requests(), Requests{"POST /"});
    EXPECT_EQ(server.request_body(0),
              "Action=AssumeRoleWithWebIdentity&Version=2011-06-15"
              "&RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Fpath%2Fdevice%2Brole"
              "&RoleSessionName=device%207&WebIdentityToken=eyJ.web.token");
    EXPECT_EQ(server.request_header(0, "authorization"), "");
}

TEST(WebIdentity, ProfileKeysAndStsErrors) {
    AwsFakeServer server;
    server.set_routes(all_routes());
    Device device(server);
    write_text_file(device.home / ".aws/config",
                    "[default]\nrole_arn = " + std::string(ROLE) +
                        "\nweb_identity_token_file = " + (device.home / "web-token") + "\n");
    EXPECT_EQ(resolve_s3_settings().credentials.access_key_id, "ASIASTS");
    EXPECT_NE(server.request_body(0).find("&RoleSessionName=velmora-installer-"),
              std::string::npos);

    server.set_routes(
        R"({"POST /": {"status": 400, "body": "<ErrorResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><Error><Type>Sender</Type><Code>InvalidIdentityToken</Code><Message>Incorrect token audience</Message></Error></ErrorResponse>"}})");
    try {
        resolve_s3_settings();
        FAIL() << "resolved";
    } catch (const Failure& failure) {
        const std::string text = failure.what();
        EXPECT_EQ(text, "STS AssumeRoleWithWebIdentity for " + std::string(ROLE) +
                            " failed: HTTP 400 InvalidIdentityToken: Incorrect token audience");
    }
}

struct OrderCase {
    const char* name;
    Env env;
    std::string credentials;
    std::string config;
    std::string key_id;
    Requests requests;
};

class ChainOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(ChainOrder, LaterSourcesAreNeverContacted) {
    const OrderCase& c = GetParam();
    AwsFakeServer server;
    server.set_routes(all_routes());
    Device device(server);
    const std::string helper = device.home / "helper";
    write_text_file(helper,
                    "#!/bin/sh\necho '{\"Version\": 1, \"AccessKeyId\": \"AKPROC\", "
                    "\"SecretAccessKey\": \"s\"}'\n");
    ::chmod(helper.c_str(), 0755);
    write_text_file(device.home / ".aws/credentials", c.credentials);
    write_text_file(device.home / ".aws/config", c.config);
    Env env = c.env;
    if (env.count("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
        env["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = server.url() + "/container";
    }
    if (env.count("AWS_WEB_IDENTITY_TOKEN_FILE")) {
        env["AWS_WEB_IDENTITY_TOKEN_FILE"] = device.home / "web-token";
    }
    device.env.set(env);
    EXPECT_EQ(resolve_s3_settings().credentials.access_key_id, c.key_id);
    EXPECT_EQ(server.requests(), c.requests);
}

const Env CONTAINER = {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "set below"}};
const Env ENV_KEYS = {{"AWS_ACCESS_KEY_ID", "AKENV"},
                      {"AWS_SECRET_ACCESS_KEY", "s"},
                      {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "set below"},
                      {"AWS_WEB_IDENTITY_TOKEN_FILE", "set below"},
                      {"AWS_ROLE_ARN", ROLE}};
const char* const STATIC_KEYS =
    "[default]\naws_access_key_id = AKFILE\naws_secret_access_key = s\n";

INSTANTIATE_TEST_SUITE_P(
    Sources, ChainOrder,
    ::testing::Values(OrderCase{"environment", ENV_KEYS, STATIC_KEYS, "", "AKENV", {}},
                      OrderCase{"shared_file", CONTAINER, STATIC_KEYS, "", "AKFILE", {}},
                      OrderCase{"credential_process",
                                CONTAINER,
                                "",
                                "[default]\ncredential_process = sh -c 'exec \"$HOME/helper\"'\n",
                                "AKPROC",
                                {}},
                      OrderCase{"container", CONTAINER, "", "", "AKMETA", {"GET /container"}},
                      OrderCase{"instance_metadata",
                                {},
                                "",
                                "[default]\nregion = eu-west-1\n",
                                "AKMETA",
                                {"PUT /latest/api/token",
                                 "GET /latest/meta-data/iam/security-credentials/",
                                 "GET /latest/meta-data/iam/security-credentials/r"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::platform
