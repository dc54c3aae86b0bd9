// Endpoint addressing, checksums, error parsing and retry rules of the S3 client.
#include <gtest/gtest.h>

#include "platform/failure.hpp"
#include "platform/s3_checksum.hpp"
#include "platform/s3_endpoint.hpp"
#include "platform/s3_retry.hpp"
#include "support/temp_dir.hpp"

namespace velmora::platform {
namespace {

// One row of the address table: the settings, then region, bucket and key, then the expected URL
// and host. Rows are filled by position, so the order of the fields matters.
struct AddressCase {
    std::string endpoint;
    bool path_style;
    // Kept apart from region, because us-east-1 gives the global host s3.amazonaws.com when it is
    // only the default and s3.us-east-1.amazonaws.com when it was configured.
    bool region_configured;
    bool fips;
    bool dualstack;
    std::string region;
    std::string bucket;
    std::string key;
    std::string url;
    std::string host;
};

TEST(S3Address, StandardAndCustomEndpoints) {
    // The bucket becomes part of the host name unless path style is set or its name does not fit
    // there: "my.rel" has a dot and "Rel_Bucket" has capitals and an underscore, so both go into
    // the path. Keys are percent-encoded byte by byte with slashes kept, so "v/a b+c%.tgz" becomes
    // "v/a%20b%2Bc%25.tgz" and "ü" becomes "%C3%BC". Dots and double slashes in a key are not
    // tidied, since they are part of its name.
    const std::vector<AddressCase> cases = {
        // No region configured: us-east-1 against the global endpoint.
        {"", false, false, false, false, "us-east-1", "rel", "v/a b+c%.tgz",
         "https://rel.s3.amazonaws.com/v/a%20b%2Bc%25.tgz", "rel.s3.amazonaws.com"},
        {"", false, true, false, false, "us-east-1", "rel", "k",
         "https://rel.s3.us-east-1.amazonaws.com/k", "rel.s3.us-east-1.amazonaws.com"},
        {"", false, true, false, false, "eu-west-1", "my.rel", "ü/k",
         "https://s3.eu-west-1.amazonaws.com/my.rel/%C3%BC/k", "s3.eu-west-1.amazonaws.com"},
        {"", false, true, false, false, "eu-west-1", "Rel_Bucket", "k",
         "https://s3.eu-west-1.amazonaws.com/Rel_Bucket/k", "s3.eu-west-1.amazonaws.com"},
        {"", false, true, false, false, "cn-north-1", "rel", "k",
         "https://rel.s3.cn-north-1.amazonaws.com.cn/k", "rel.s3.cn-north-1.amazonaws.com.cn"},
        {"", false, true, true, false, "us-gov-west-1", "rel", "k",
         "https://rel.s3-fips.us-gov-west-1.amazonaws.com/k",
         "rel.s3-fips.us-gov-west-1.amazonaws.com"},
        {"", false, false, true, true, "us-east-1", "rel", "k",
         "https://rel.s3-fips.dualstack.us-east-1.amazonaws.com/k",
         "rel.s3-fips.dualstack.us-east-1.amazonaws.com"},
        {"", false, true, false, true, "eu-west-1", "rel", "a/../b//./c",
         "https://rel.s3.dualstack.eu-west-1.amazonaws.com/a/../b//./c",
         "rel.s3.dualstack.eu-west-1.amazonaws.com"},
        {"http://127.0.0.1:9000", true, true, false, false, "eu-west-1", "rel", "k 1",
         "http://127.0.0.1:9000/rel/k%201", "127.0.0.1:9000"},
        {"https://store.example:9000/base/", false, true, false, false, "x", "rel", "k",
         "https://rel.store.example:9000/base/k", "rel.store.example:9000"},
        {"https://store.example", false, true, false, false, "x", "my.rel", "k",
         "https://store.example/my.rel/k", "store.example"},
    };
    for (const auto& c : cases) {
        S3Settings settings;
        settings.endpoint = c.endpoint;
        settings.path_style = c.path_style;
        settings.region_configured = c.region_configured;
        settings.use_fips = c.fips;
        settings.use_dualstack = c.dualstack;
        const S3Address address = s3_object_address(settings, c.region, c.bucket, c.key);
        EXPECT_EQ(address.url, c.url);
        EXPECT_EQ(address.host, c.host);
        // What follows the host in the URL must equal canonical_uri, because a request signature
        // covers that path and fails when the path sent differs. For the "k 1" row both are
        // "/rel/k%201".
        EXPECT_EQ(address.url.substr(address.url.find(c.host) + c.host.size()),
                  address.canonical_uri);
    }
}

TEST(S3Address, RejectsUnusableEndpoints) {
    // In turn: no scheme, a scheme other than http or https, and twice a scheme without a host.
    for (const std::string endpoint : {"127.0.0.1:9000", "ftp://host", "https://", "http:///x"}) {
        S3Settings settings;
        settings.endpoint = endpoint;
        EXPECT_THROW(s3_object_address(settings, "us-east-1", "b", "k"), Failure) << endpoint;
    }
}

TEST(S3Checksum, KnownCheckValues) {
    testing_support::TempDir dir;
    testing_support::write_text_file(dir / "digits", "123456789");
    testing_support::write_text_file(dir / "empty", "");
    // Expected values are the base64 of the raw checksum bytes, not of hex text: 4 bytes give 8
    // characters, 8 give 12, SHA1's 20 give 28 and SHA256's 32 give 44.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"CRC32", "digits", "y/Q5Jg=="},
        {"CRC32C", "digits", "4waSgw=="},
        {"CRC64NVME", "digits", "rosUhgp5mIg="},
        {"SHA1", "digits", "98O8HYCOBHMq32eZZczDTKeuNEE="},
        {"SHA256", "digits", "FeKw08M4keuw8e9gnsQZQgwg4yDOlMZfvIwzEkSOsiU="},
        {"CRC32C", "empty", "AAAAAA=="},
        {"CRC64NVME", "empty", "AAAAAAAAAAA="},
    };
    for (const auto& [algorithm, file, expected] : cases) {
        EXPECT_EQ(file_checksum(algorithm, dir / file), expected) << algorithm << " " << file;
    }
}

TEST(S3Checksum, PicksTheFirstFullObjectChecksum) {
    // With two usable headers CRC32 wins, and the name comes back in the spelling file_checksum
    // takes.
    EXPECT_EQ(pick_object_checksum({{"x-amz-checksum-crc32", "a"}, {"x-amz-checksum-sha256", "b"}})
                  ->algorithm,
              "CRC32");
    // A suffix such as "-3" marks a checksum made from the checksums of three uploaded parts. It
    // cannot be compared with one over the whole file, so it is passed over for the next header.
    const auto composite =
        pick_object_checksum({{"x-amz-checksum-crc32c", "abc=-3"}, {"x-amz-checksum-sha1", "s"}});
    EXPECT_EQ(composite->algorithm, "SHA1");
    EXPECT_EQ(composite->value, "s");
    // With only a composite value there is no result, and the etag is not used in its place.
    EXPECT_FALSE(pick_object_checksum({{"x-amz-checksum-crc32", "abc=-12"}, {"etag", "\"x\""}}));
}

TEST(S3Retry, ErrorBodiesAndWhatIsRetried) {
    // S3 names the right region in this kind of error, so region is read along with code and
    // message.
    const S3ErrorBody error = parse_s3_error(
        "<?xml version=\"1.0\"?><Error><Code>AuthorizationHeaderMalformed</Code>"
        "<Message>wrong region</Message><Region>eu-west-2</Region></Error>");
    EXPECT_EQ(error.code, "AuthorizationHeaderMalformed");
    EXPECT_EQ(error.message, "wrong region");
    EXPECT_EQ(error.region, "eu-west-2");
    // An answer that is not an S3 error, such as a proxy's page, gives an empty code and no
    // exception.
    EXPECT_EQ(parse_s3_error("<html>bad gateway</html>").code, "");
    EXPECT_EQ(parse_s3_error("not xml").code, "");

    // The status alone is enough here, as no code came with it.
    EXPECT_TRUE(is_retryable_response(503, ""));
    EXPECT_TRUE(is_retryable_response(500, "InternalError"));
    // A 400 is retried for its code; the status by itself speaks of a bad request.
    EXPECT_TRUE(is_retryable_response(400, "RequestTimeout"));
    EXPECT_TRUE(is_retryable_response(429, "TooManyRequestsException"));
    EXPECT_FALSE(is_retryable_response(404, "NoSuchKey"));
    EXPECT_FALSE(is_retryable_response(403, "AccessDenied"));
    // Not each 5xx status is retried: repeating a request the server does not implement cannot
    // help.
    EXPECT_FALSE(is_retryable_response(501, "NotImplemented"));
    // A transfer that broke off or timed out may succeed next time; a certificate that fails
    // verification or a failed local write would fail again.
    EXPECT_TRUE(is_retryable_curl_error(CURLE_PARTIAL_FILE));
    EXPECT_TRUE(is_retryable_curl_error(CURLE_OPERATION_TIMEDOUT));
    EXPECT_FALSE(is_retryable_curl_error(CURLE_PEER_FAILED_VERIFICATION));
    EXPECT_FALSE(is_retryable_curl_error(CURLE_WRITE_ERROR));

    EXPECT_DOUBLE_EQ(backoff_seconds(1, 0.5), 0.5);
    EXPECT_DOUBLE_EQ(backoff_seconds(3, 1.0), 4.0);
    // The wait doubles per attempt up to 20 seconds and is then scaled by the second argument.
    // Attempt 3 gives 4, and attempt 6 would give 32 but stops at 20.
    EXPECT_DOUBLE_EQ(backoff_seconds(6, 1.0), 20.0);
    // Shows that the cap comes before the scaling: 20 * 0.25 is 5, while capping afterwards would
    // give 20.
    EXPECT_DOUBLE_EQ(backoff_seconds(40, 0.25), 5.0);
}

}  // namespace
}  // namespace velmora::platform
