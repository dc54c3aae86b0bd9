#pragma once

#include <string>

#include "platform/aws/aws_config.hpp"

namespace velmora::platform::s3 {

// Where one object request goes: the URL for libcurl, the Host header it sends
// and the path as signed.
struct S3Address {
    std::string url;
    std::string host;
    std::string canonical_uri;
};

// The address of `bucket`/`key` for `region`: the custom endpoint (path-style
// unless virtual addressing is asked for), else the standard AWS endpoint.
S3Address s3_object_address(const aws::S3Settings& settings, const std::string& region,
                            const std::string& bucket, const std::string& key);

// True when `bucket` can be a host name label under TLS: 3-63 of a-z 0-9 "-",
// starting and ending with a letter or digit (no dots: they break the wildcard
// certificate).
[[nodiscard]] bool is_virtual_hostable_bucket(const std::string& bucket);

}  // namespace velmora::platform::s3
