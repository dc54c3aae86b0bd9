// The hand parsers for endpoints, URLs and region names, and the shared-file
// parser, on awkward forms and on inputs large enough to exhaust a recursive
// matcher's stack or a quadratic parser's memory.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/aws/aws_config.hpp"
#include "platform/aws/aws_syntax.hpp"
#include "platform/failure.hpp"
#include "support/aws_test_support.hpp"

namespace velmora::platform::aws {
namespace {

using namespace velmora::testing_support;
using Env = std::map<std::string, std::string>;

TEST(AwsSyntax, EndpointUrlForm) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"HTTPS://Host.Example:8443//", "https://Host.Example:8443"},
        {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
        {"http://[::1]:9000/", "http://[::1]:9000"},
        {"http://h/x", std::nullopt},
        {"http://h?x", std::nullopt},
        {"http://h#x", std::nullopt},
        {"http://me:pw@h", std::nullopt},
        {"http://", std::nullopt},
        {"http:///", std::nullopt},
        {"https:/h", std::nullopt},
        {"httpx://h", std::nullopt},
        {"ftp://h", std::nullopt},
        {"http://h h", std::nullopt},
        {"http://h\r\nX-Injected: 1", std::nullopt},
        {"http://h\xc3\xa9", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(endpoint_url_form(text), expected) << text;
    }
}

TEST(AwsSyntax, HttpUrlParts) {
    struct Case {
        std::string text;
        bool valid;
        std::string scheme = {}, host = {}, port = {}, rest = {};
    };
    const Case cases[] = {
        {"http://[::1]:8080/creds?x=1", true, "http", "::1", "8080", "/creds?x=1"},
        {"HTTPS://Creds.Example#frag", true, "https", "Creds.Example", "", "#frag"},
        {"http://169.254.170.2?q", true, "http", "169.254.170.2", "", "?q"},
        {"http://[fe80::1%25eth0]/", true, "http", "fe80::1%25eth0", "", "/"},
        {"http://h:/", false},
        {"http://h:80x", false},
        {"http://[]/", false},
        {"http://[::1", false},
        {"http://[::1]x", false},
        {"http://[a/b]/", false},
        {"http://user@127.0.0.1/", false},
        {"http://:80/", false},
        {"http://h/a b", false},
        {"http://h/\n", false},
        {"file:///etc/passwd", false},
    };
    for (const Case& c : cases) {
        const auto parts = parse_http_url(c.text);
        ASSERT_EQ(parts.has_value(), c.valid) << c.text;
        if (parts) {
            EXPECT_EQ(parts->scheme, c.scheme) << c.text;
            EXPECT_EQ(parts->host, c.host) << c.text;
            EXPECT_EQ(parts->port, c.port) << c.text;
            EXPECT_EQ(parts->rest, c.rest) << c.text;
        }
    }
}

TEST(AwsSyntax, RegionNames) {
    for (const std::string& good :
         std::vector<std::string>{"eu-west-1", "us-gov-west-1", "a", std::string(63, 'x')}) {
        EXPECT_TRUE(is_region_name(good)) << good;
    }
    for (const std::string& bad :
         std::vector<std::string>{"", "-eu", "eu-", "eu.west", "eu_west", "evil.example.net:8443/#",
                                  "eu west", std::string(64, 'x')}) {
        EXPECT_FALSE(is_region_name(bad)) << bad;
    }
}

// Runs `action` in a child process whose address space is capped at 256 MiB
// (left uncapped under AddressSanitizer, whose shadow memory needs far more).
// True when the child ended normally with `action` returning true; a stack
// overflow, an exhausted allocator or a false result all fail.
bool completes_in_bounded_memory(const std::function<bool()>& action) {
    const pid_t pid = ::fork();
    if (pid == 0) {
#if !defined(__SANITIZE_ADDRESS__)
        const rlimit cap{256u << 20, 256u << 20};
        ::setrlimit(RLIMIT_AS, &cap);
#endif
        bool ok = false;
        try {
            ok = action();
        } catch (...) {
        }
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Resolves the settings; true when that succeeds, or fails with a short text
// holding `expected`.
bool resolves_or_fails_shortly(const std::string& expected) {
    try {
        resolve_s3_settings();
        return expected.empty();
    } catch (const Failure& failure) {
        const std::string text = failure.what();
        return !expected.empty() && text.size() < 2000 && text.find(expected) != std::string::npos;
    }
}

struct LargeCase {
    const char* name;
    Env env;
    std::string config;
    std::string expected_failure;  // "" when the settings resolve
};

std::string repeated(const std::string& part, size_t times) {
    std::string text;
    text.reserve(part.size() * times);
    for (size_t i = 0; i < times; ++i) {
        text += part;
    }
    return text;
}

// Sections and keys numbered 0..count-1, each on a line of its own.
std::string numbered(const std::string& before, const std::string& after, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += before + std::to_string(i) + after;
    }
    return text;
}

TEST(AwsLargeInputs, CompleteInBoundedMemory) {
    const std::string mib(1 << 20, 'a');
    // Shared files are refused above 1 MiB: these stay just under it.
    const std::string near_cap(1000000, 'a');
    const Env keys = {{"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_ACCESS_KEY", "s"}};
    const auto with = [&keys](Env more) {
        more.insert(keys.begin(), keys.end());
        return more;
    };
    const LargeCase cases[] = {
        {"endpoint variable", with({{"AWS_ENDPOINT_URL", "http://" + mib}}), "", ""},
        {"endpoint variable, refused", with({{"AWS_ENDPOINT_URL", "http://" + mib + "/x"}}), "",
         "is not of the form http(s)://host[:port]"},
        {"config endpoint_url", keys, "[default]\nendpoint_url = https://" + near_cap + "//\n", ""},
        {"container full URI",
         {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://" + mib}},
         "",
         "uses plain http to"},
        {"region", with({{"AWS_REGION", mib}}), "", "is not a valid region name"},
        {"DEFAULT keys times sections", keys,
         "[DEFAULT]\n" + numbered("key", " = v\n", 30000) + numbered("[profile p", "]\n", 30000),
         ""},
        {"long title times keys", keys,
         "[profile " + std::string(400000, 't') + "]\n" + numbered("key", " = v\n", 50000), ""},
        {"continuation lines", keys, "[default]\nnote =\n" + repeated("  x\n", 250000), ""},
        {"blank lines in a value", keys, "[default]\nnote = x\n" + repeated("\n", 1000000), ""},
        {"one long line", keys, "[default]\nnote = " + near_cap + "\n", ""},
        {"sub-section", keys, "[default]\ns3 =\n" + numbered("  k", " = v\n", 80000), ""},
    };
    for (const LargeCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        AwsEnvGuard env(home.path());
        env.set(c.env);
        if (!c.config.empty()) {
            write_text_file(home / "config", c.config);
            env.set({{"AWS_CONFIG_FILE", home / "config"}});
        }
        EXPECT_TRUE(completes_in_bounded_memory(
            [&] { return resolves_or_fails_shortly(c.expected_failure); }));
    }
}

}  // namespace
}  // namespace velmora::platform::aws
