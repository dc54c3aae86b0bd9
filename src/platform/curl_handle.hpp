#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <string>

namespace velmora::platform {

struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlSlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// A new easy handle, after libcurl's process-wide initialisation (done once).
// Throws Failure ("HTTP") when libcurl cannot provide one.
CurlEasy make_curl_easy();

// Appends one header line to `list` (which may be empty); throws on allocation failure.
void append_header(CurlSlist& list, const std::string& line);

// Most bytes read of a CA bundle (the system's whole store is about 200 KiB).
inline constexpr std::size_t CA_BUNDLE_LIMIT = 4 * 1024 * 1024;

// Which certificates a TLS peer is checked against: with `ca_bundle` (a file
// path) those of that bundle alone, as the AWS SDKs do; without, the system's
// store. The bundle is read here (non-blocking, a regular file, at most
// CA_BUNDLE_LIMIT) and handed to libcurl from memory. Throws Failure ("S3")
// naming the bundle when it cannot be used.
void set_trusted_certificates(CURL* curl, const std::string& ca_bundle);

// The proxy for a request to `url`, chosen from the environment as the AWS SDKs
// do: HTTPS_PROXY for https, HTTP_PROXY for http (each in lower or upper case,
// lower case first, an empty value counting as unset), with NO_PROXY (either
// case) naming hosts reached directly. Empty: no proxy.
struct ProxyChoice {
    std::string proxy;
    std::string no_proxy;
};
ProxyChoice proxy_from_environment(const std::string& url);

// Sets the proxy options of a request to `url` from proxy_from_environment, so
// libcurl's own reading of the environment plays no part.
void set_proxy_from_environment(CURL* curl, const std::string& url);

}  // namespace velmora::platform
