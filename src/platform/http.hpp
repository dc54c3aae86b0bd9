#pragma once

#include <cstddef>
#include <string>

namespace velmora::platform {

struct HttpGetOptions {
    long connect_timeout_sec = 3;     // for each connection, redirects included
    long read_timeout_sec = 3;        // longest wait without data, counted once connected
    long total_timeout_sec = 30;      // bounds a server that trickles bytes forever
    long max_redirects = 30;          // more is an error; only http/https are followed,
                                      // and only to the first connection's address and port
    size_t max_body_bytes = 1 << 20;  // a longer body is an error
};

struct HttpResponse {
    long status = 0;  // of the final response, after redirects
    std::string body;
    std::string peer_address;  // numeric address and port of the server that answered
    long peer_port = 0;
};

// HTTP GET following redirects that stay on the first connection's address and port
// (a redirect elsewhere is an error), without a proxy and without content decoding.
// Throws Failure ("HTTP") naming the URL (without user information) on any transport
// error or an over-long body.
HttpResponse http_get(const std::string& url, const HttpGetOptions& options = {});

}  // namespace velmora::platform
