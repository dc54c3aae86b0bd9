/*
 * Signs requests with AWS Signature Version 4. sign_request_parts puts the request into canonical
 * form, hashes it into the string to sign, and authenticates that with a key derived from the
 * secret, date, region and service. The service computes the same text from what it receives, so a
 * difference in order, case, blanks or encoding makes it reject the request. sign_request returns
 * just the headers to add; the caller sends the host and its own headers with the values it passed
 * in. No state is kept between calls.
 */
#include "platform/aws/sigv4.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "platform/failure.hpp"
#include "platform/text.hpp"

namespace velmora::platform::aws {
namespace {

constexpr const char* ALGORITHM = "AWS4-HMAC-SHA256";

std::string to_hex(const unsigned char* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        // High half first, in lower case as the signature format requires: 0xaf becomes "af".
        hex += digits[data[i] >> 4];
        hex += digits[data[i] & 0x0f];
    }
    return hex;
}

// Canonical header values: ends trimmed, inner runs of blanks collapsed to one.
std::string canonical_value(const std::string& value) {
    std::string out;
    bool blank = false;
    for (char c : value) {
        if (c == ' ' || c == '\t') {
            // A blank is only remembered here and written before the next visible character, so
            // leading and trailing ones vanish: "  a \t b " becomes "a b".
            blank = !out.empty();
            continue;
        }
        if (blank) {
            out += ' ';
        }
        blank = false;
        out += c;
    }
    return out;
}

std::string canonical_query(const HeaderList& query) {
    std::vector<std::pair<std::string, std::string>> encoded;
    for (const auto& [name, value] : query) {
        encoded.emplace_back(uri_encode(name, true), uri_encode(value, true));
    }
    // Sorting must follow encoding, which can change the order: "a1" sorts before "a:", but "a%3A"
    // sorts before "a1".
    std::sort(encoded.begin(), encoded.end());
    std::string out;
    for (const auto& [name, value] : encoded) {
        out += (out.empty() ? "" : "&") + name + "=" + value;
    }
    return out;
}

// All headers that take part in the signature, lowercase names, sorted.
HeaderList signed_header_list(const SigningRequest& request, const HeaderList& amz_headers) {
    // The host comes from its own field, so request.headers should not list it again.
    HeaderList all = {{"host", request.host}};
    for (const auto& [name, value] : request.headers) {
        all.emplace_back(to_lower(name), canonical_value(value));
    }
    for (const auto& [name, value] : amz_headers) {
        all.emplace_back(name, value);
    }
    // Names are already in lower case here; upper-case letters would sort ahead of the rest.
    std::sort(all.begin(), all.end());
    return all;
}

std::string signing_key(const std::string& secret, const std::string& date,
                        const std::string& region, const std::string& service) {
    // Each step's raw 32 bytes, not their hex form, are the key of the next. The result is valid
    // for one date, region and service only.
    const std::string k_date = hmac_sha256("AWS4" + secret, date);
    const std::string k_region = hmac_sha256(k_date, region);
    const std::string k_service = hmac_sha256(k_region, service);
    return hmac_sha256(k_service, "aws4_request");
}

}  // namespace

std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
        throw Failure(FailureKind::S3, "SHA-256 failed");
    }
    return to_hex(digest, size);
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac,
             &size) == nullptr) {
        throw Failure(FailureKind::S3, "HMAC-SHA256 failed");
    }
    // The size is passed because the raw bytes may include zeros, which would end a C string
    // early.
    return std::string(reinterpret_cast<const char*>(mac), size);
}

std::string uri_encode(std::string_view text, bool encode_slash) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // unsigned char keeps the shift below from giving a negative index for bytes from 0x80 up.
    // Each byte of a UTF-8 character is encoded by itself.
    for (unsigned char c : text) {
        const bool alnum =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (alnum || c == '-' || c == '.' || c == '_' || c == '~' || (c == '/' && !encode_slash)) {
            out += static_cast<char>(c);
        } else {
            // A blank becomes "%20", never "+", and the hex digits are upper case, as the
            // signature format demands. "a b/c" gives "a%20b%2Fc", or "a%20b/c" when slashes are
            // kept.
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0x0f];
        }
    }
    return out;
}

std::string amz_date_now() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // The time must be UTC, as the trailing Z says; gmtime_r writes to the local struct instead of
    // a shared buffer.
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

// The caller supplies the timestamp, so the header, the scope and the string to sign agree even
// when the clock passes midnight. canonical_uri is used as given and must already be encoded.
SigningParts sign_request_parts(const SigningRequest& request, const AwsCredentials& credentials,
                                const std::string& region, const std::string& service,
                                const std::string& amz_date) {
    // S3 wants the payload hash as a header; other services take it only in the
    // canonical request, as the SDKs send it.
    HeaderList amz = {{"x-amz-date", amz_date}};
    if (service == "s3") {
        amz.emplace_back("x-amz-content-sha256", request.payload_sha256_hex);
    }
    // The token is added before the header list is built, so that the signature covers it.
    if (!credentials.session_token.empty()) {
        amz.emplace_back("x-amz-security-token", credentials.session_token);
    }
    std::string headers_block;
    std::string signed_names;
    // One loop builds both texts, which keeps the list of names in the same order as the header
    // lines.
    for (const auto& [name, value] : signed_header_list(request, amz)) {
        headers_block += name + ":" + value + "\n";
        signed_names += (signed_names.empty() ? "" : ";") + name;
    }
    SigningParts parts;
    // Each header line brings its own newline; the extra one after the block makes the blank line
    // the format requires. An empty query still takes up its line.
    parts.canonical_request = request.method + "\n" + request.canonical_uri + "\n" +
                              canonical_query(request.query) + "\n" + headers_block + "\n" +
                              signed_names + "\n" + request.payload_sha256_hex;
    // The first eight characters of the timestamp are the year, month and day.
    const std::string date = amz_date.substr(0, 8);
    const std::string scope = date + "/" + region + "/" + service + "/aws4_request";
    parts.string_to_sign = std::string(ALGORITHM) + "\n" + amz_date + "\n" + scope + "\n" +
                           sha256_hex(parts.canonical_request);
    const std::string key = signing_key(credentials.secret_access_key, date, region, service);
    const std::string mac = hmac_sha256(key, parts.string_to_sign);
    parts.signature = to_hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
    parts.authorization = std::string(ALGORITHM) + " Credential=" + credentials.access_key_id +
                          "/" + scope + ", SignedHeaders=" + signed_names +
                          ", Signature=" + parts.signature;
    // The authorization header joins after signing, since it holds the signature and cannot be
    // part of it.
    parts.headers_to_add = amz;
    parts.headers_to_add.emplace_back("authorization", parts.authorization);
    return parts;
}

HeaderList sign_request(const SigningRequest& request, const AwsCredentials& credentials,
                        const std::string& region, const std::string& service,
                        const std::string& amz_date) {
    return sign_request_parts(request, credentials, region, service, amz_date).headers_to_add;
}

}  // namespace velmora::platform::aws
