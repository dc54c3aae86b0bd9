#pragma once

#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/failure.hpp"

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

// The proxy for a request to `url`, chosen from the environment as the AWS SDKs
// do: HTTPS_PROXY for https, HTTP_PROXY for http (each in lower or upper case,
// lower case first, an empty value counting as unset), with NO_PROXY (either
// case) naming hosts reached directly. Empty: no proxy.
struct ProxyChoice {
    std::string proxy;
    std::string no_proxy;
};
ProxyChoice proxy_from_environment(const std::string& url);

// `url` without the "user[:password]@" part of its authority, for texts.
std::string url_without_user_info(const std::string& url);

// How a request reaches its server: straight (libcurl's own reading of the
// environment plays no part either), or through the proxy that
// proxy_from_environment chooses.
enum class ProxyUse { none, from_environment };

// One request on its own easy handle: http and https only, no signals, curl's
// error text kept. Every option set through it is checked; a refused one throws
// Failure ("HTTP"). The handle points back at this object, so it stays in place.
class CurlRequest {
  public:
    CurlRequest(const std::string& url, ProxyUse proxy);
    CurlRequest(const CurlRequest&) = delete;
    CurlRequest& operator=(const CurlRequest&) = delete;

    template <typename Value>
    void set(CURLoption option, Value value) {
        if (curl_easy_setopt(handle_.get(), option, value) != CURLE_OK) {
            throw Failure(FailureKind::Http, "Cannot configure the HTTP client");
        }
    }

    // Adds "Name: value" (or "Name:" to suppress one libcurl would send).
    void add_header(const std::string& line);

    // Verifies the TLS peer and its host name against `ca_bundle` (a file path)
    // alone, as the AWS SDKs do, or against the system's store when empty. The
    // bundle is read here (non-blocking, a regular file, at most CA_BUNDLE_LIMIT)
    // and handed to libcurl from memory. Throws Failure ("S3") naming the bundle
    // when it cannot be used.
    void trust(const std::string& ca_bundle);

    // The body goes to memory, at most `limit` bytes: a longer one ends the
    // transfer, and body_overflowed() tells so.
    void collect_body(std::size_t limit);
    // The body goes to `write`, chunk by chunk; false ends the transfer.
    void stream_body(std::function<bool(std::string_view chunk)> write);
    // Each header line, status lines included, as it arrives.
    void on_header(std::function<void(std::string_view line)> seen);
    // Called on every header line and body chunk, before it is handled.
    void on_data(std::function<void()> seen);

    CURLcode perform();

    // The body collect_body() kept, handed over.
    std::string take_body() { return std::move(body_); }
    bool body_overflowed() const { return overflowed_; }
    std::size_t body_limit() const { return limit_; }
    // The final response's status; 0 when none arrived.
    long status() const;
    // The status a proxy answered to CONNECT (0 when no tunnel was asked for).
    long connect_status() const;

    // curl's own account of a failed perform(): its error buffer, or the code's
    // text when the buffer is empty.
    std::string error_text(CURLcode code) const;
    // `reason` (error_text() for a failed perform()) after the method and the URL,
    // its user information left out.
    std::string failure_text(const std::string& method, const std::string& reason) const;

  private:
    static size_t write_body(char* data, size_t size, size_t count, void* user);
    static size_t read_header(char* data, size_t size, size_t count, void* user);

    CurlEasy handle_;
    std::string url_;
    CurlSlist headers_;
    std::array<char, CURL_ERROR_SIZE> error_{};
    std::string body_;
    std::size_t limit_ = 0;
    bool overflowed_ = false;
    std::function<bool(std::string_view)> stream_;
    std::function<void(std::string_view)> header_seen_;
    std::function<void()> data_seen_;
};

}  // namespace velmora::platform
