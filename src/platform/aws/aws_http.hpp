#pragma once

#include <string>
#include <vector>

#include "platform/curl_request.hpp"

namespace velmora::platform::aws {

// One small request to a credential endpoint (instance or container metadata, STS).
struct AwsHttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;
    long connect_timeout_ms = 1000;
    long timeout_ms = 2000;  // the whole exchange
    std::string ca_bundle;   // empty: the system's CA store
    // Metadata endpoints are link-local: never through a proxy.
    ProxyUse proxy = ProxyUse::none;
    std::string what;  // names the endpoint in failure texts (never the URL's secrets)
};

struct AwsHttpResponse {
    long status = 0;
    std::string body;
};

// Performs the request (no redirects, http/https only, TLS verified). Throws
// Failure ("S3") naming `what` and curl's error for a transport failure or an
// answer larger than 1 MiB; any HTTP status is returned.
AwsHttpResponse aws_http_request(const AwsHttpRequest& request);

}  // namespace velmora::platform::aws
