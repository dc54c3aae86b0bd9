// Whole-object checksums of the S3 client: check values of each algorithm and the
// choice among the checksums an answer carries.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "platform/s3/s3_checksum.hpp"
#include "support/temp_dir.hpp"

namespace velmora::platform::s3 {
namespace {

TEST(S3Checksum, KnownCheckValues) {
    testing_support::TempDir dir;
    testing_support::write_text_file(dir / "digits", "123456789");
    testing_support::write_text_file(dir / "empty", "");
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
    EXPECT_EQ(pick_object_checksum({{"x-amz-checksum-crc32", "a"}, {"x-amz-checksum-sha256", "b"}})
                  ->algorithm,
              "CRC32");
    const auto composite =
        pick_object_checksum({{"x-amz-checksum-crc32c", "abc=-3"}, {"x-amz-checksum-sha1", "s"}});
    EXPECT_EQ(composite->algorithm, "SHA1");
    EXPECT_EQ(composite->value, "s");
    EXPECT_FALSE(pick_object_checksum({{"x-amz-checksum-crc32", "abc=-12"}, {"etag", "\"x\""}}));
}

}  // namespace
}  // namespace velmora::platform::s3
