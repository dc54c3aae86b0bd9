/*
 * Sends one HTTP request through libcurl and hands back the status and body, or throws Failure
 * ("S3") when the transfer fails. aws_http_request builds the header list, has set_request_options
 * apply the request to the handle, and lets collect_body fill a BodySink while the transfer runs.
 * The sink's flag tells an oversized answer from other transfer errors. The HTTP status is passed
 * on unjudged, so callers must look at it. aws_url_encode stands apart and works on text alone.
 */
#include "platform/aws_http.hpp"

#include <array>

#include "platform/curl_handle.hpp"
#include "platform/failure.hpp"
#include "platform/outside_text.hpp"

namespace velmora::platform {
namespace {

constexpr size_t MAX_BODY = 1024 * 1024;

struct BodySink {
    std::string body;
    bool too_large = false;
};

// libcurl calls this for each piece of the body. The limit is tested before the append, so a body
// of exactly 1048576 bytes passes and one more byte sets too_large.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    if (sink->body.size() + size * count > MAX_BODY) {
        sink->too_large = true;
        return 0;  // makes libcurl abort the transfer
    }
    sink->body.append(data, size * count);
    return size * count;
}

// libcurl keeps pointers to the header list and the POST body instead of copying them, so
// `headers` and `request` must live until the transfer is over.
void set_request_options(CURL* curl, const AwsHttpRequest& request, const curl_slist* headers) {
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeout_ms);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    set_trusted_certificates(curl, request.ca_bundle);
    if (request.use_proxy) {
        set_proxy_from_environment(curl, request.url);
    } else {
        // An empty proxy string also overrides the proxy variables of the environment, which
        // libcurl would otherwise read by itself.
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        // This makes it a request with a body, while CUSTOMREQUEST only replaces the verb. The
        // explicit size lets the body contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    }
}

}  // namespace

AwsHttpResponse aws_http_request(const AwsHttpRequest& request) {
    CurlEasy curl = make_curl_easy();
    CurlSlist headers;
    // libcurl would otherwise send "Expect: 100-continue" and wait on it.
    append_header(headers, "Expect:");
    for (const std::string& line : request.headers) {
        append_header(headers, line);
    }
    BodySink sink;
    std::array<char, CURL_ERROR_SIZE> error{};
    set_request_options(curl.get(), request, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error.data());
    const CURLcode code = curl_easy_perform(curl.get());
    // Tested before `code`, because the abort by collect_body also comes back as a libcurl error,
    // with a less telling text.
    if (sink.too_large) {
        throw Failure("S3", request.what + ": the answer is larger than 1 MiB");
    }
    if (code != CURLE_OK) {
        throw Failure("S3",
                      request.what + ": " +
                          outside_text(error[0] != '\0' ? error.data() : curl_easy_strerror(code)));
    }
    AwsHttpResponse response;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(sink.body);
    return response;
}

std::string aws_url_encode(const std::string& text) {
    static const char* const HEX = "0123456789ABCDEF";
    std::string encoded;
    // Unsigned, so that bytes from 0x80 up index HEX correctly: 0xC3 gives "%C3". "/" and "%" are
    // encoded too, so text that is already encoded changes again: "%20" becomes "%2520".
    for (const unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += HEX[c >> 4];
            encoded += HEX[c & 0x0F];
        }
    }
    return encoded;
}

}  // namespace velmora::platform
