// Every file the S3 client reads is read without blocking, only when it is a
// regular file, and only up to its size limit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/aws/aws_config.hpp"
#include "platform/aws/aws_ini.hpp"
#include "platform/curl_request.hpp"
#include "platform/failure.hpp"
#include "support/aws_test_support.hpp"

namespace velmora::platform::aws {
namespace {

using namespace velmora::testing_support;

// Kills the test process should a read block: a hang must fail, not stall ctest.
struct HangGuard {
    HangGuard() { ::alarm(60); }
    ~HangGuard() { ::alarm(0); }
};

std::string failure_text(const std::function<void()>& action) {
    try {
        action();
    } catch (const Failure& failure) {
        return failure.what();
    }
    return "";
}

// Where each file the client reads is named, and what a bad one there leads to.
struct Reader {
    const char* name;
    // Points the client's settings at `path` (with what else the source needs).
    std::function<void(AwsEnvGuard&, const std::string& path)> point_at;
    // The read itself.
    std::function<void()> read;
    // Shared files that are not regular files count as missing, as a missing one does.
    bool other_types_ignored;
    std::size_t limit;
};

const std::map<std::string, std::string> STATIC_KEYS = {{"AWS_ACCESS_KEY_ID", "AKENV"},
                                                        {"AWS_SECRET_ACCESS_KEY", "s"}};

std::vector<Reader> readers() {
    const auto resolve = [] { resolve_s3_settings(); };
    return {
        {"config file",
         [](AwsEnvGuard& env, const std::string& path) {
             env.set(STATIC_KEYS);
             env.set({{"AWS_CONFIG_FILE", path}});
         },
         resolve, true, AWS_SHARED_FILE_LIMIT},
        {"credentials file",
         [](AwsEnvGuard& env, const std::string& path) {
             env.set(STATIC_KEYS);
             env.set({{"AWS_SHARED_CREDENTIALS_FILE", path}});
         },
         resolve, true, AWS_SHARED_FILE_LIMIT},
        {"web identity token file",
         [](AwsEnvGuard& env, const std::string& path) {
             env.set({{"AWS_WEB_IDENTITY_TOKEN_FILE", path},
                      {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/r"}});
         },
         resolve, false, AWS_TOKEN_FILE_LIMIT},
        {"container authorization token file",
         [](AwsEnvGuard& env, const std::string& path) {
             env.set({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:9/creds"},
                      {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", path}});
         },
         resolve, false, AWS_TOKEN_FILE_LIMIT},
        {"CA bundle",
         [](AwsEnvGuard& env, const std::string& path) {
             env.set({{"AWS_CA_BUNDLE", path}});
         },
         [] {
             CurlRequest request("https://127.0.0.1/", ProxyUse::none);
             request.trust(std::getenv("AWS_CA_BUNDLE"));
         },
         false, CA_BUNDLE_LIMIT},
    };
}

TEST(AwsFileLimits, FifosDevicesDirectoriesAndLargeFilesAreNeverReadWhole) {
    const HangGuard guard;
    TempDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directories(dir / "directory");
    for (const Reader& reader : readers()) {
        // Comments only: the size, not the content, is what is refused.
        const std::string large = dir / "large";
        write_text_file(large, std::string(reader.limit + 1, '#'));
        const std::vector<std::pair<std::string, std::string>> cases = {
            {"fifo", fifo},
            {"/dev/zero", "/dev/zero"},
            {"directory", dir / "directory"},
            {"over the limit", large},
        };
        for (const auto& [what, path] : cases) {
            SCOPED_TRACE(std::string(reader.name) + ", " + what);
            AwsEnvGuard env(dir.path());
            reader.point_at(env, path);
            const std::string text = failure_text(reader.read);
            if (what == "over the limit") {
                EXPECT_NE(text.find(large + " is larger than " + std::to_string(reader.limit) +
                                    " bytes and was not read"),
                          std::string::npos)
                    << text;
            } else if (reader.other_types_ignored) {
                EXPECT_EQ(text, "");
            } else {
                EXPECT_NE(text.find(path + " is not a regular file"), std::string::npos) << text;
            }
        }
    }
}

TEST(AwsFileLimits, FilesWithinTheLimitAreRead) {
    TempDir dir;
    AwsEnvGuard env(dir.path());
    std::string config = "[default]\nregion = eu-west-3\n";
    config += std::string(AWS_SHARED_FILE_LIMIT - config.size(), '#');
    write_text_file(dir / "config", config);
    env.set(STATIC_KEYS);
    env.set({{"AWS_CONFIG_FILE", dir / "config"}});
    EXPECT_EQ(resolve_s3_settings().region, "eu-west-3");
}

}  // namespace
}  // namespace velmora::platform::aws
