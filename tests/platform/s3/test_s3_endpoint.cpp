// Where the S3 client sends a request for an object: URL, host and canonical URI
// for the standard, FIPS, dual-stack and custom endpoints.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/failure.hpp"
#include "platform/s3/s3_endpoint.hpp"

namespace velmora::platform::s3 {
namespace {

struct AddressCase {
    std::string endpoint = {};
    bool path_style = false;
    bool region_configured = true;
    bool fips = false;
    bool dualstack = false;
    std::string region;
    std::string bucket = "rel";
    std::string key = "k";
    std::string url;
    std::string host;
};

TEST(S3Address, StandardAndCustomEndpoints) {
    const std::vector<AddressCase> cases = {
        // No region configured: us-east-1 against the global endpoint.
        {.region_configured = false,
         .region = "us-east-1",
         .key = "v/a b+c%.tgz",
         .url = "https://rel.s3.amazonaws.com/v/a%20b%2Bc%25.tgz",
         .host = "rel.s3.amazonaws.com"},
        {.region = "us-east-1",
         .url = "https://rel.s3.us-east-1.amazonaws.com/k",
         .host = "rel.s3.us-east-1.amazonaws.com"},
        {.region = "eu-west-1",
         .bucket = "my.rel",
         .key = "ü/k",
         .url = "https://s3.eu-west-1.amazonaws.com/my.rel/%C3%BC/k",
         .host = "s3.eu-west-1.amazonaws.com"},
        {.region = "eu-west-1",
         .bucket = "Rel_Bucket",
         .url = "https://s3.eu-west-1.amazonaws.com/Rel_Bucket/k",
         .host = "s3.eu-west-1.amazonaws.com"},
        {.region = "cn-north-1",
         .url = "https://rel.s3.cn-north-1.amazonaws.com.cn/k",
         .host = "rel.s3.cn-north-1.amazonaws.com.cn"},
        {.fips = true,
         .region = "us-gov-west-1",
         .url = "https://rel.s3-fips.us-gov-west-1.amazonaws.com/k",
         .host = "rel.s3-fips.us-gov-west-1.amazonaws.com"},
        {.region_configured = false,
         .fips = true,
         .dualstack = true,
         .region = "us-east-1",
         .url = "https://rel.s3-fips.dualstack.us-east-1.amazonaws.com/k",
         .host = "rel.s3-fips.dualstack.us-east-1.amazonaws.com"},
        {.dualstack = true,
         .region = "eu-west-1",
         .key = "a/../b//./c",
         .url = "https://rel.s3.dualstack.eu-west-1.amazonaws.com/a/../b//./c",
         .host = "rel.s3.dualstack.eu-west-1.amazonaws.com"},
        {.endpoint = "http://127.0.0.1:9000",
         .path_style = true,
         .region = "eu-west-1",
         .key = "k 1",
         .url = "http://127.0.0.1:9000/rel/k%201",
         .host = "127.0.0.1:9000"},
        {.endpoint = "https://store.example:9000/base/",
         .region = "x",
         .url = "https://rel.store.example:9000/base/k",
         .host = "rel.store.example:9000"},
        {.endpoint = "https://store.example",
         .region = "x",
         .bucket = "my.rel",
         .url = "https://store.example/my.rel/k",
         .host = "store.example"},
    };
    for (const auto& c : cases) {
        aws::S3Settings settings;
        settings.endpoint = c.endpoint;
        settings.path_style = c.path_style;
        settings.region_configured = c.region_configured;
        settings.use_fips = c.fips;
        settings.use_dualstack = c.dualstack;
        const S3Address address = s3_object_address(settings, c.region, c.bucket, c.key);
        EXPECT_EQ(address.url, c.url) << c.host;
        EXPECT_EQ(address.host, c.host) << c.url;
        EXPECT_EQ(address.url.substr(address.url.find(c.host) + c.host.size()),
                  address.canonical_uri);
    }
}

TEST(S3Address, RejectsUnusableEndpoints) {
    for (const std::string endpoint : {"127.0.0.1:9000", "ftp://host", "https://", "http:///x"}) {
        aws::S3Settings settings;
        settings.endpoint = endpoint;
        EXPECT_THROW(s3_object_address(settings, "us-east-1", "b", "k"), Failure) << endpoint;
    }
}

}  // namespace
}  // namespace velmora::platform::s3
