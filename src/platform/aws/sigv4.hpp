#pragma once

#include <string>
#include <string_view>

#include "platform/aws/aws_credentials.hpp"
#include "platform/aws/header_list.hpp"

namespace velmora::platform::aws {

// One request to sign. `canonical_uri` is the path exactly as sent (already
// encoded once); query pairs and header values are raw and encoded here.
struct SigningRequest {
    std::string method;
    std::string host;                // the Host header as sent ("host" or "host:port")
    std::string canonical_uri;       // e.g. "/bucket/my%20key"; "/" for none
    HeaderList query;                // raw name/value pairs
    HeaderList headers;              // further headers to sign (range, content-type, ...)
    std::string payload_sha256_hex;  // hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
};

// The intermediate texts of a signature, for diagnostics and tests.
struct SigningParts {
    std::string canonical_request;
    std::string string_to_sign;
    std::string signature;
    std::string authorization;
    // x-amz-date, x-amz-content-sha256 (s3 only), [x-amz-security-token], authorization
    HeaderList headers_to_add;
};

// Signs `request` with AWS Signature Version 4 for `region` and `service` ("s3",
// "sts") at `amz_date` ("YYYYMMDDTHHMMSSZ"). Returns the headers to add to it.
HeaderList sign_request(const SigningRequest& request, const AwsCredentials& credentials,
                        const std::string& region, const std::string& service,
                        const std::string& amz_date);
SigningParts sign_request_parts(const SigningRequest& request, const AwsCredentials& credentials,
                                const std::string& region, const std::string& service,
                                const std::string& amz_date);

// The current UTC time as "YYYYMMDDTHHMMSSZ".
std::string amz_date_now();

// Lowercase hex SHA-256 of `data`.
std::string sha256_hex(std::string_view data);
// Raw HMAC-SHA256 of `data` under `key`.
std::string hmac_sha256(std::string_view key, std::string_view data);

// Percent-encodes every byte but A-Z a-z 0-9 - . _ ~ (and "/" unless
// `encode_slash`) with uppercase hex, once; nothing is normalised.
std::string uri_encode(std::string_view text, bool encode_slash);

}  // namespace velmora::platform::aws
