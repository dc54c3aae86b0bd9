// Credential values from every source go into request headers: bytes that are not
// visible ASCII are refused before any request is made, and the refusal names the
// source but never the value.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/failure.hpp"
#include "platform/s3/s3_client.hpp"
#include "support/aws_test_support.hpp"
#include "support/s3_peer.hpp"

namespace velmora::platform::aws {
namespace {

using namespace testing_support;

const char* const ROLE = "arn:aws:iam::123456789012:role/device";
// Tail of each bad value, placed after the refused byte. The tests search the failure text for it,
// so finding it means that the value, or the part behind the bad byte, was quoted.
const char* const MARK = "Injected7";

std::string json_text(const nlohmann::json& value) {
    return value.dump();
}

// Writes control bytes, '&', '<' and '>' as decimal character references, so a line feed becomes
// "&#10;" and the STS answer stays well formed. An XML parser turns a raw carriage return into a
// line feed, so without this the client would see another byte than the case names. The bytes 0x7f
// and above pass through as they are. The loop needs unsigned char: where char is signed, 0xc3
// would be -61, count as below 0x20 and come out as "&#-61;".
std::string xml_escaped(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if (c < 0x20 || c == '&' || c == '<' || c == '>') {
            out += "&#" + std::to_string(c) + ";";
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The member name is a parameter because credential_process answers use SessionToken and the HTTP
// endpoints use Token. Dumping escapes control bytes, so the client's parser gets them back
// unchanged. It throws on invalid UTF-8, so a non-ASCII test value must be a whole character, such
// as the two bytes c3 a9.
std::string creds_json(const char* token_member, const std::string& token) {
    return json_text({{"Version", 1},
                      {"AccessKeyId", "AKIDVALUES"},
                      {"SecretAccessKey", "s3cr3t"},
                      {token_member, token},
                      {"Expiration", "2999-01-01T00:00:00Z"}});
}

// One run's device: a HOME, the environment, the credential endpoints on `aws`,
// and S3 at `s3_endpoint`.
struct Device {
    TempDir home;
    // Must stay below `home`: members are built in declaration order, and this one takes the path
    // of the directory. It is also destroyed first, while the directory still exists.
    AwsEnvGuard env{home.path()};
    AwsFakeServer& aws;
    Device(AwsFakeServer& server, const std::string& s3_endpoint) : aws(server) {
        std::filesystem::create_directories(home / ".aws");
        env.set({{"AWS_ENDPOINT_URL_S3", s3_endpoint}, {"AWS_REGION", "us-east-1"}});
    }
};

struct Source {
    const char* name;
    // Sets the device up so that `token` is the session token the source gives.
    std::function<void(Device&, const std::string& token)> set_up;
    // Matched as a substring. The credentials file entry stops at "in " because the rest of that
    // message depends on the temporary home.
    std::string names;  // what the refusal must say
};

const std::vector<Source>& sources() {
    static const std::vector<Source> all = {
        {"environment",
         [](Device& d, const std::string& token) {
             d.env.set({{"AWS_ACCESS_KEY_ID", "AKIDVALUES"},
                        {"AWS_SECRET_ACCESS_KEY", "s3cr3t"},
                        {"AWS_SESSION_TOKEN", token}});
         },
         "The AWS credentials in the environment: the AWS_SESSION_TOKEN holds"},
        {"credentials file",
         [](Device& d, std::string token) {
             // A line break in the value is written as a continuation line.
             for (size_t at = token.find('\n'); at != std::string::npos;
                  at = token.find('\n', at + 3)) {
                 // One character becomes three, so the search goes on at at + 3. For "a\nb" the
                 // break is at 1, the text becomes "a\n  b" and the next search starts at 4.
                 // Searching from `at` again would find the same break forever. The token is taken
                 // by value so that this edit stays local.
                 token.replace(at, 1, "\n  ");
             }
             write_text_file(d.home / ".aws/credentials",
                             "[default]\naws_access_key_id = AKIDVALUES\n"
                             "aws_secret_access_key = s3cr3t\naws_session_token = " +
                                 token + "\n");
         },
         "The AWS credentials in AWS profile \"default\" in "},
        {"credential_process",
         [](Device& d, const std::string& token) {
             write_text_file(d.home / "answer.json", creds_json("SessionToken", token));
             // The slash binds tighter than the plus, so the line break is joined to the file name
             // and ends the config line.
             write_text_file(d.home / ".aws/config",
                             "[default]\ncredential_process = cat " + d.home / "answer.json\n");
         },
         "The credential_process of AWS profile \"default\": the SessionToken holds"},
        {"container endpoint",
         [](Device& d, const std::string& token) {
             d.aws.set_routes(
                 json_text({{"GET /container", {{"body", creds_json("Token", token)}}}}));
             d.env.set({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", d.aws.url() + "/container"}});
         },
         "The container credentials endpoint: the Token holds"},
        {"instance metadata",
         [](Device& d, const std::string& token) {
             // The lookup takes two steps: this path answers with the role name "r", and the same
             // path with "r" appended answers with the credentials.
             const std::string roles = "GET /latest/meta-data/iam/security-credentials/";
             d.aws.set_routes(json_text({{"PUT /latest/api/token", {{"body", "tok"}}},
                                         {roles, {{"body", "r"}}},
                                         {roles + "r", {{"body", creds_json("Token", token)}}}}));
             d.env.set({{"AWS_EC2_METADATA_DISABLED", ""},
                        {"AWS_EC2_METADATA_SERVICE_ENDPOINT", d.aws.url()}});
         },
         "EC2 instance metadata: the Token holds"},
        {"STS web identity",
         [](Device& d, const std::string& token) {
             const std::string answer =
                 "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult>"
                 "<Credentials><AccessKeyId>ASIAVALUES</AccessKeyId><SecretAccessKey>s3cr3t"
                 "</SecretAccessKey><SessionToken>" +
                 xml_escaped(token) +
                 "</SessionToken><Expiration>2999-01-01T00:00:00Z</Expiration></Credentials>"
                 "</AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>";
             d.aws.set_routes(json_text({{"POST /", {{"body", answer}}}}));
             write_text_file(d.home / "web-token", "eyJ.web.token\n");
             d.env.set({{"AWS_WEB_IDENTITY_TOKEN_FILE", d.home / "web-token"},
                        {"AWS_ROLE_ARN", ROLE},
                        {"AWS_ENDPOINT_URL_STS", d.aws.url()}});
         },
         std::string("STS AssumeRoleWithWebIdentity for ") + ROLE + ": the SessionToken holds"},
    };
    return all;
}

// Both servers are shared by the whole suite and their request lists keep growing, so tests
// compare the count before and after a download instead of expecting a fixed number. `aws_` plays
// the credential endpoints and `front_` plays S3, so a request to a credential endpoint does not
// change the count that the tests check.
class CredentialValues : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        aws_ = std::make_unique<AwsFakeServer>();
        // Every request gets "no such key": only what arrives matters here.
        nlohmann::json plan = nlohmann::json::array();
        // TokenReachesThePeerOnlyWhenItIsVisibleAscii expects one S3 request for each of the six
        // sources, so 200 answers leave ample room.
        for (int i = 0; i < 200; ++i) {
            plan.push_back({{"do", "error"},
                            {"status", 404},
                            {"code", "NoSuchKey"},
                            {"message", "no such key"}});
        }
        front_ = std::make_unique<S3FaultFront>("http://127.0.0.1:9", plan.dump());
    }
    static void TearDownTestSuite() {
        front_.reset();
        aws_.reset();
    }

    // Resolves the credentials and fetches an object; the failure text.
    std::string download(const std::function<void(Device&)>& set_up) {
        Device device(*aws_, front_->endpoint());
        set_up(device);
        testing_support::start_log_in(device.home.path());
        // Creating the client and downloading share one try block, so the failure text comes back
        // whichever of the two steps refuses the credentials. Exceptions of other types pass
        // through and fail the test.
        try {
            const s3::S3Client client = s3::create_s3_client();
            s3::s3_download_object(client, "velmora-test-bucket", "velmora.version",
                                   device.home / "out");
        } catch (const Failure& failure) {
            return failure.what();
        }
        // With no failure the text is empty, so a test that looks for an expected message in it
        // fails.
        return "";
    }

    static std::unique_ptr<AwsFakeServer> aws_;
    static std::unique_ptr<S3FaultFront> front_;
};
std::unique_ptr<AwsFakeServer> CredentialValues::aws_;
std::unique_ptr<S3FaultFront> CredentialValues::front_;

TEST_F(CredentialValues, TokenReachesThePeerOnlyWhenItIsVisibleAscii) {
    // Visible ASCII runs from 0x21 to 0x7e, so space, tab and DEL are refused along with control
    // and non-ASCII bytes. The first entry would add a header line of its own if it reached a
    // request.
    const std::vector<std::string> bad_bytes = {
        "\r\nX-Injected: yes\r\n", "\n", "\r", "\x01", "\x7f", " ", "\t", "\xc3\xa9"};
    for (const Source& source : sources()) {
        SCOPED_TRACE(source.name);
        // The clean value arrives as it is, so the source is really the one in use.
        const std::string clean = std::string("FwoG") + MARK;
        size_t before = front_->requests().size();
        // The peer's own 404 is the wanted result: it shows that the credentials were accepted and
        // the request was sent.
        EXPECT_NE(download([&](Device& d) { source.set_up(d, clean); }).find("404 NoSuchKey"),
                  std::string::npos);
        const auto requests = front_->requests();
        // An ASSERT, because back() on an empty list is undefined behaviour.
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(nlohmann::json::parse(requests.back())["security_token"], clean);

        for (const std::string& bad : bad_bytes) {
            // Dumped as JSON so that the trace shows control bytes as escapes.
            SCOPED_TRACE(nlohmann::json(bad).dump());
            before = front_->requests().size();
            // The bad bytes sit in the middle, as in "FwoG\nInjected7", so a reader that trims the
            // ends of a value cannot remove them before the check.
            const std::string text =
                download([&](Device& d) { source.set_up(d, "FwoG" + bad + MARK); });
            EXPECT_NE(text.find(source.names), std::string::npos) << text;
            EXPECT_NE(text.find("holds a byte other than visible ASCII"), std::string::npos)
                << text;
            EXPECT_EQ(text.find(MARK), std::string::npos) << text;
            EXPECT_EQ(front_->requests().size(), before);
        }
    }
}

TEST_F(CredentialValues, KeyIdAndSecretAreCheckedToo) {
    // Each case spoils one variable and leaves the other valid, so the message must name the right
    // one.
    const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
        {{{"AWS_ACCESS_KEY_ID", std::string("AKID\n") + MARK}, {"AWS_SECRET_ACCESS_KEY", "s"}},
         "the AWS_ACCESS_KEY_ID holds"},
        {{{"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_ACCESS_KEY", std::string("s e") + MARK}},
         "the AWS_SECRET_ACCESS_KEY holds"},
    };
    for (const auto& [env, expected] : cases) {
        SCOPED_TRACE(expected);
        const size_t before = front_->requests().size();
        const auto& variables = env;  // a name a lambda may capture (structured bindings: C++20)
        const std::string text = download([&](Device& d) { d.env.set(variables); });
        EXPECT_NE(text.find(expected), std::string::npos) << text;
        EXPECT_EQ(text.find(MARK), std::string::npos) << text;
        EXPECT_EQ(front_->requests().size(), before);
    }
}

// What a source writes is never quoted: an Expiration that is no time, or one
// already past (shown as this program formats it), and peers' error texts only
// escaped.
TEST_F(CredentialValues, SourceTextIsNeverQuotedAsItStands) {
    // The returned lambda outlives this call, so it captures the expiration by copy; a reference
    // could dangle by the time `download` runs it.
    const auto process_answer = [](const std::string& expiration) {
        return [expiration](Device& d) {
            write_text_file(d.home / "answer.json", json_text({{"Version", 1},
                                                               {"AccessKeyId", "AKID"},
                                                               {"SecretAccessKey", "s"},
                                                               {"Expiration", expiration}}));
            write_text_file(d.home / ".aws/config",
                            "[default]\ncredential_process = cat " + d.home / "answer.json\n");
        };
    };
    // The message holds CR and LF as character references, which the XML parser decodes, and a raw
    // escape byte. Printed unescaped, it would start a new line reading "ERROR forged" and send a
    // terminal control sequence.
    const auto sts_error = [](Device& d) {
        d.aws.set_routes(
            json_text({{"POST /",
                        {{"status", 403},
                         {"body",
                          "<ErrorResponse><Error><Code>AccessDenied</Code><Message>no&#13;&#10;"
                          "ERROR forged\x1b[2J</Message></Error></ErrorResponse>"}}}}));
        write_text_file(d.home / "web-token", "eyJ.web.token\n");
        d.env.set({{"AWS_WEB_IDENTITY_TOKEN_FILE", d.home / "web-token"},
                   {"AWS_ROLE_ARN", ROLE},
                   {"AWS_ENDPOINT_URL_STS", d.aws.url()}});
    };
    // The expired time carries a long fraction ending in 00007 and the offset -00:00. The expected
    // text ends in "05Z", which only a reformatted time gives. In the STS case the doubled
    // backslashes stand for single ones, so CR must appear as the four characters \x0D.
    const std::vector<std::tuple<std::string, std::function<void(Device&)>, std::string>> cases = {
        {"no time", process_answer(std::string("soon ") + MARK),
         "returned an Expiration that is not an ISO 8601 time"},
        {"expired", process_answer("2000-01-02T03:04:05.000000000000000000007-00:00"),
         "returned credentials that expired at 2000-01-02T03:04:05Z"},
        {"STS error", sts_error, "HTTP 403 AccessDenied: no\\x0D\\x0AERROR forged\\x1B[2J"},
    };
    for (const auto& [name, set_up, expected] : cases) {
        SCOPED_TRACE(name);
        const std::string text = download(set_up);
        EXPECT_NE(text.find(expected), std::string::npos) << text;
        EXPECT_EQ(text.find(MARK), std::string::npos) << text;
        // Finds the tail of the expired case's fraction, which would show that the Expiration was
        // copied as received.
        EXPECT_EQ(text.find("00007"), std::string::npos) << text;
        EXPECT_EQ(text.find_first_of("\r\n\x1b"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace velmora::platform::aws
