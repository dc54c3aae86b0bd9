/*
 * Performs one HTTP exchange with libcurl, from an AwsHttpRequest to a status and body. Transport
 * errors and oversized answers throw, while an HTTP error status is returned for the caller to
 * judge.
 */
#include "platform/aws/aws_http.hpp"

#include "platform/curl_request.hpp"
#include "platform/failure.hpp"
#include "platform/outside_text.hpp"

namespace velmora::platform::aws {
namespace {

constexpr size_t MAX_BODY = 1024 * 1024;

void set_method(CurlRequest& curl, const AwsHttpRequest& request) {
    if (request.method == "GET") {
        curl.set(CURLOPT_HTTPGET, 1L);
        return;
    }
    curl.set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // libcurl keeps this pointer without copying the body, so the request must outlive perform().
    curl.set(CURLOPT_POSTFIELDS, request.body.c_str());
    // The explicit size lets a body contain zero bytes.
    curl.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
}

}  // namespace

AwsHttpResponse aws_http_request(const AwsHttpRequest& request) {
    CurlRequest curl(request.url, request.proxy);
    curl.set(CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms);
    curl.set(CURLOPT_TIMEOUT_MS, request.timeout_ms);
    curl.trust(request.ca_bundle);
    // libcurl would otherwise send "Expect: 100-continue" and wait on it.
    curl.add_header("Expect:");
    for (const std::string& line : request.headers) {
        curl.add_header(line);
    }
    set_method(curl, request);
    curl.collect_body(MAX_BODY);
    const CURLcode code = curl.perform();
    // Tested before the curl code, so an oversized answer gets its own message whatever perform()
    // returned.
    if (curl.body_overflowed()) {
        throw Failure(FailureKind::S3, request.what + ": the answer is larger than 1 MiB");
    }
    if (code != CURLE_OK) {
        throw Failure(FailureKind::S3, request.what + ": " + outside_text(curl.error_text(code)));
    }
    return {curl.status(), curl.take_body()};
}

}  // namespace velmora::platform::aws
