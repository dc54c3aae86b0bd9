// The order of the credential chain: a source is asked only when every earlier
// one yields nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "platform/aws/aws_config.hpp"
#include "support/aws_test_support.hpp"

namespace velmora::platform::aws {
namespace {

using namespace testing_support;
using Env = std::map<std::string, std::string>;
using Requests = std::vector<std::string>;

// `key_id` tells which source won, but container and instance metadata both give AKMETA, so only
// `requests` tells those two apart. An empty list means that no HTTP source was contacted.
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
    // A new server for each case, so its request list holds only what this resolution sent.
    AwsFakeServer server;
    server.set_routes(every_source_routes());
    AwsChainDevice device(server);
    // Written in every case, but only the credential_process case has a config that runs it. It
    // needs the execute bit because that command starts it with exec.
    const std::string helper = device.home / "helper";
    write_text_file(helper,
                    "#!/bin/sh\necho '{\"Version\": 1, \"AccessKeyId\": \"AKPROC\", "
                    "\"SecretAccessKey\": \"s\"}'\n");
    ::chmod(helper.c_str(), 0755);
    write_text_file(device.home / ".aws/credentials", c.credentials);
    write_text_file(device.home / ".aws/config", c.config);
    // A copy, because the parameter is const and the real URL and path are known only at run time.
    Env env = c.env;
    // Checked first because operator[] would add the variable to cases that leave it out, and so
    // switch on a source they mean to be absent.
    if (env.count("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
        env["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = server.url() + "/container";
    }
    if (env.count("AWS_WEB_IDENTITY_TOKEN_FILE")) {
        env["AWS_WEB_IDENTITY_TOKEN_FILE"] = device.home / "web-token";
    }
    device.env.set(env);
    EXPECT_EQ(resolve_s3_settings().credentials.access_key_id, c.key_id);
    // Compares order as well as content, so an extra, missing or reordered request fails the case.
    EXPECT_EQ(server.requests(), c.requests);
}

const Env CONTAINER = {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "set below"}};
// Sets up later sources next to the static keys, so the empty request list shows that they were
// passed over and not merely absent.
const Env ENV_KEYS = {{"AWS_ACCESS_KEY_ID", "AKENV"},
                      {"AWS_SECRET_ACCESS_KEY", "s"},
                      {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "set below"},
                      {"AWS_WEB_IDENTITY_TOKEN_FILE", "set below"},
                      {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/device"}};
const char* const STATIC_KEYS =
    "[default]\naws_access_key_id = AKFILE\naws_secret_access_key = s\n";

// Most rows also configure a source that comes later in the chain; the last has only a region,
// which leaves instance metadata. The row names become test names, where GoogleTest allows only
// letters, digits and underscores.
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
}  // namespace velmora::platform::aws
