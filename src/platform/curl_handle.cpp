/*
 * Creates libcurl easy handles and sets the certificates, proxy and headers of a request on them.
 * Each handle and header list is owned by a smart pointer, and a failed step throws a Failure,
 * apart from the two proxy options, whose results are not looked at. The proxy choice is made
 * separately from applying it, so it can be had without a handle.
 */
#include "platform/curl_handle.hpp"

#include <cstdlib>
#include <optional>

#include "platform/failure.hpp"
#include "platform/fs.hpp"

namespace velmora::platform {

CurlEasy make_curl_easy() {
    // The static runs the global initialisation on the first call, and the language makes
    // concurrent first calls wait for it. Its result is kept, so after a failure each later call
    // throws too.
    static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (init != CURLE_OK) {
        throw Failure("HTTP",
                      std::string("Cannot initialise libcurl: ") + curl_easy_strerror(init));
    }
    CurlEasy handle(curl_easy_init());
    if (!handle) {
        throw Failure("HTTP", "Cannot create a libcurl handle");
    }
    return handle;
}

void append_header(CurlSlist& list, const std::string& line) {
    // On failure curl_slist_append leaves the old list as it was, still owned by `list`. On
    // success `grown` is the head of the whole list, which for a non-empty list is the pointer
    // `list` already holds; it is therefore released before the reset, which would otherwise free
    // the list just extended.
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) {
        throw Failure("HTTP", "Out of memory for a request header");
    }
    (void)list.release();
    list.reset(grown);
}

void set_trusted_certificates(CURL* curl, const std::string& ca_bundle) {
    if (ca_bundle.empty()) {
        return;  // libcurl's built-in system store
    }
    std::optional<std::string> pem;
    try {
        pem = read_settings_file(ca_bundle, CA_BUNDLE_LIMIT);
    } catch (const Failure& failure) {
        throw Failure("S3", std::string("The CA bundle: ") + failure.what());
    }
    if (!pem) {
        throw Failure("S3", "The CA bundle " + ca_bundle + " does not exist");
    }
    // CURL_BLOB_COPY makes libcurl take its own copy, as `pem` is gone once this function returns.
    curl_blob blob{pem->data(), pem->size(), CURL_BLOB_COPY};
    // Both the built-in bundle file and the built-in directory go: the bundle
    // replaces the system store rather than adding to it.
    if (curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr) != CURLE_OK) {
        throw Failure("S3", "The CA bundle " + ca_bundle + " cannot be handed to libcurl");
    }
}

namespace {

std::string environment_value(const char* lower, const char* upper) {
    for (const char* name : {lower, upper}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            return value;
        }
    }
    return "";
}

}  // namespace

ProxyChoice proxy_from_environment(const std::string& url) {
    const bool https = url.compare(0, 8, "https://") == 0;
    ProxyChoice choice;
    choice.proxy = https ? environment_value("https_proxy", "HTTPS_PROXY")
                         : environment_value("http_proxy", "HTTP_PROXY");
    choice.no_proxy = environment_value("no_proxy", "NO_PROXY");
    return choice;
}

void set_proxy_from_environment(CURL* curl, const std::string& url) {
    const ProxyChoice choice = proxy_from_environment(url);
    curl_easy_setopt(curl, CURLOPT_PROXY, choice.proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, choice.no_proxy.c_str());
}

}  // namespace velmora::platform
