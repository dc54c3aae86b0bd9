#include "platform/aws/sigv4.hpp"

#include <gtest/gtest.h>
#include <stdio.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace velmora::platform::aws {
namespace {

const AwsCredentials EXAMPLE_KEYS{"AKIAIOSFODNN7EXAMPLE",
                                  "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "", ""};
const std::string EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(SigV4, PublishedGetObjectExample) {
    const SigningRequest request{"GET", "examplebucket.s3.amazonaws.com", "/test.txt",
                                 {},    {{"Range", "bytes=0-9"}},         EMPTY_SHA256};
    const SigningParts parts =
        sign_request_parts(request, EXAMPLE_KEYS, "us-east-1", "s3", "20130524T000000Z");
    EXPECT_EQ(parts.canonical_request,
              "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
              "x-amz-content-sha256:" +
                  EMPTY_SHA256 +
                  "\nx-amz-date:20130524T000000Z\n\n"
                  "host;range;x-amz-content-sha256;x-amz-date\n" +
                  EMPTY_SHA256);
    EXPECT_EQ(parts.string_to_sign,
              "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
              "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
    EXPECT_EQ(parts.signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
    EXPECT_EQ(
        parts.authorization,
        "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
        "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
        "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4, UriEncodingIsS3Style) {
    EXPECT_EQ(uri_encode("a b+c%20/ü~-._", false), "a%20b%2Bc%2520/%C3%BC~-._");
    EXPECT_EQ(uri_encode("a/b=c&d", true), "a%2Fb%3Dc%26d");
    EXPECT_EQ(uri_encode("./../x//y", false), "./../x//y");
}

struct ReferenceCase {
    std::string key;  // path after the host, raw
    std::string service;
    std::string region;
    std::string token;
    HeaderList query;
    HeaderList headers;
    std::string body;
    bool unsigned_payload;
};

std::string host_for(const ReferenceCase& c) {
    return (c.service == "s3" ? "s3." : "sts.") + c.region + ".amazonaws.com";
}

// botocore's encoded path and signature for each case, from the reference script
// (one run for the whole table: importing botocore takes a while).
std::vector<std::pair<std::string, std::string>> botocore_signatures(
    const std::vector<ReferenceCase>& cases) {
    nlohmann::json requests = nlohmann::json::array();
    for (const auto& c : cases) {
        requests.push_back({{"method", c.body.empty() ? "GET" : "POST"},
                            {"host", host_for(c)},
                            {"key", c.key},
                            {"query", c.query},
                            {"headers", c.headers},
                            {"body", c.body},
                            {"unsigned", c.unsigned_payload},
                            {"access", EXAMPLE_KEYS.access_key_id},
                            {"secret", EXAMPLE_KEYS.secret_access_key},
                            {"token", c.token},
                            {"region", c.region},
                            {"service", c.service},
                            {"date", "20240229T235959Z"}});
    }
    testing_support::TempDir dir;
    testing_support::write_text_file(dir / "requests.json", requests.dump());
    const std::string command = "/usr/bin/python3 " VELMORA_SOURCE_DIR
                                "/tests/support/botocore_sign.py < " +
                                (dir / "requests.json");
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::vector<std::pair<std::string, std::string>> results;
    char line[4096];
    while (pipe && fgets(line, sizeof line, pipe.get()) != nullptr) {
        std::string path = line;
        std::string signature = fgets(line, sizeof line, pipe.get()) ? line : "";
        results.emplace_back(path.substr(0, path.size() - 1), signature.substr(0, 64));
    }
    return results;
}

TEST(SigV4, AgreesWithBotocore) {
    const std::vector<ReferenceCase> cases = {
        {"bucket/velmora/velmora-1.4.2.tar.gz", "s3", "us-east-1", "", {}, {}, "", false},
        {"bucket/velmora/velmora-1.4 beta 2.tar.gz", "s3", "eu-central-1", "", {}, {}, "", false},
        {"bucket/v/ünïcödé-版本.tar.gz", "s3", "ap-southeast-2", "", {}, {}, "", false},
        {"bucket/v/1.0+build=7&x.tar.gz", "s3", "us-west-2", "", {}, {}, "", true},
        {"bucket/v/100%25 done%.tar.gz", "s3", "cn-north-1", "", {}, {}, "", false},
        {"bucket/v/!*'()@$,;:?#[] {}^`|\\\"<>.tgz", "s3", "us-east-1", "", {}, {}, "", false},
        {"bucket/a//b/./c/../d~", "s3", "us-east-1", "", {}, {}, "", false},
        {"bucket/k",
         "s3",
         "eu-west-1",
         "IQoJb3JpZ2luX2VjEXAMPLE+/=TOKEN",
         {},
         {{"Range", "bytes=100-"},
          {"If-Match", "\"0123abcd\""},
          {"x-amz-checksum-mode", "ENABLED"}},
         "",
         false},
        {"bucket",
         "s3",
         "us-east-1",
         "",
         {{"list-type", "2"}, {"prefix", "a b/ü"}, {"delimiter", "/"}},
         {},
         "",
         false},
        {"",
         "sts",
         "eu-north-1",
         "session",
         {},
         {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
         "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fr",
         false},
    };
    const auto expected = botocore_signatures(cases);
    ASSERT_EQ(expected.size(), cases.size()) << "reference signer failed";
    for (size_t i = 0; i < cases.size(); ++i) {
        const ReferenceCase& c = cases[i];
        const SigningRequest request{c.body.empty() ? "GET" : "POST",
                                     host_for(c),
                                     "/" + uri_encode(c.key, false),
                                     c.query,
                                     c.headers,
                                     c.unsigned_payload ? "UNSIGNED-PAYLOAD" : sha256_hex(c.body)};
        AwsCredentials keys = EXAMPLE_KEYS;
        keys.session_token = c.token;
        const SigningParts parts =
            sign_request_parts(request, keys, c.region, c.service, "20240229T235959Z");
        EXPECT_EQ(request.canonical_uri, expected[i].first) << c.key;
        EXPECT_EQ(parts.signature, expected[i].second) << c.key << "\n" << parts.canonical_request;
    }
}

TEST(SigV4, SessionTokenIsSentAndSigned) {
    AwsCredentials keys = EXAMPLE_KEYS;
    keys.session_token = "tok";
    const SigningParts parts = sign_request_parts({"GET", "h", "/k", {}, {}, EMPTY_SHA256}, keys,
                                                  "us-east-1", "s3", "20130524T000000Z");
    EXPECT_NE(parts.authorization.find("x-amz-date;x-amz-security-token"), std::string::npos);
    EXPECT_EQ(parts.headers_to_add[2],
              (std::pair<std::string, std::string>{"x-amz-security-token", "tok"}));
}

}  // namespace
}  // namespace velmora::platform::aws
