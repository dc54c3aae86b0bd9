#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace velmora::platform {

struct HttpGetOptions {
    long connect_timeout_sec = 3;
    long read_timeout_sec = 3;      // longest wait on the response without progress
    long max_redirects = 30;        // more is an error; only http/https are followed
    size_t max_body_bytes = 1 << 20;  // a longer body is an error
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

// HTTP GET following redirects. Throws Failure ("HTTP") on any transport error.
HttpResponse http_get(const std::string& url, const HttpGetOptions& options = {});

}  // namespace velmora::platform
