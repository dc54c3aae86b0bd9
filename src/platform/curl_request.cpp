/*
 * Runs one HTTP request on a libcurl easy handle and routes what arrives to memory or to
 * callbacks. The constructor sets the address, the proxy and the two static callbacks, which get
 * the object back through the user pointer. Headers, trust and the body's destination are set
 * next, then perform() runs the transfer and calls back into the object while it lasts. Status,
 * body and error text are read afterwards.
 */
#include "platform/curl_request.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "platform/fs.hpp"

namespace velmora::platform {

CurlEasy make_curl_easy() {
    // A function-local static is initialised once even when threads race for it. The code is
    // remembered, so a failed initialisation makes each later call throw as well.
    static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (init != CURLE_OK) {
        throw Failure(FailureKind::Http,
                      std::string("Cannot initialise libcurl: ") + curl_easy_strerror(init));
    }
    CurlEasy handle(curl_easy_init());
    if (!handle) {
        throw Failure(FailureKind::Http, "Cannot create a libcurl handle");
    }
    return handle;
}

void append_header(CurlSlist& list, const std::string& line) {
    // When this fails the old list is intact and still owned by `list`. When it succeeds on a
    // non-empty list, `grown` equals the pointer already held, so ownership is released before the
    // reset; resetting alone would free the list in use.
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) {
        throw Failure(FailureKind::Http, "Out of memory for a request header");
    }
    (void)list.release();
    list.reset(grown);
}

namespace {

// The receive buffer of a streamed body (libcurl's default is 16 KiB).
constexpr long STREAM_BUFFER_SIZE = 128 << 10;

// Returns the first of the two variables that is set and not empty, trying `lower` first.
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
    // The comparison takes at most the first eight characters, so a shorter URL is simply unequal.
    // A URL without this exact prefix uses the http variables.
    const bool https = url.compare(0, 8, "https://") == 0;
    ProxyChoice choice;
    choice.proxy = https ? environment_value("https_proxy", "HTTPS_PROXY")
                         : environment_value("http_proxy", "HTTP_PROXY");
    choice.no_proxy = environment_value("no_proxy", "NO_PROXY");
    return choice;
}

std::string url_without_user_info(const std::string& url) {
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos) {
        return url;
    }
    const size_t start = scheme_end + 3;
    const size_t authority_end = std::min(url.find_first_of("/?#", start), url.size());
    const size_t at = url.rfind('@', authority_end);
    if (at == std::string::npos || at < start) {
        return url;
    }
    return url.substr(0, start) + url.substr(at + 1);
}

// The handle keeps raw pointers to error_ and to this object, which must therefore outlive its
// use. If an option is refused here, the exception still frees the handle, since handle_ is
// already built.
CurlRequest::CurlRequest(const std::string& url, ProxyUse proxy)
    : handle_(make_curl_easy()), url_(url) {
    set(CURLOPT_ERRORBUFFER, error_.data());
    set(CURLOPT_URL, url_.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    // Both proxy options are set in either case, because libcurl consults the environment for the
    // ones left unset. The strings of `choice` may be local, as libcurl copies string options.
    if (proxy == ProxyUse::from_environment) {
        const ProxyChoice choice = proxy_from_environment(url_);
        set(CURLOPT_PROXY, choice.proxy.c_str());
        set(CURLOPT_NOPROXY, choice.no_proxy.c_str());
    } else {
        set(CURLOPT_PROXY, "");
        set(CURLOPT_NOPROXY, "*");
    }
    set(CURLOPT_HEADERFUNCTION, &CurlRequest::read_header);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &CurlRequest::write_body);
    set(CURLOPT_WRITEDATA, this);
}

void CurlRequest::add_header(const std::string& line) {
    // libcurl does not copy a header list, it keeps the pointer. That is why headers_ holds the
    // list for the object's lifetime, and why the option is set again after each append: the first
    // one creates the head.
    append_header(headers_, line);
    set(CURLOPT_HTTPHEADER, headers_.get());
}

void CurlRequest::trust(const std::string& ca_bundle) {
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (ca_bundle.empty()) {
        return;  // libcurl's built-in system store
    }
    std::optional<std::string> pem;
    try {
        pem = read_settings_file(ca_bundle, CA_BUNDLE_LIMIT);
    } catch (const Failure& failure) {
        throw Failure(FailureKind::S3, std::string("The CA bundle: ") + failure.what());
    }
    if (!pem) {
        throw Failure(FailureKind::S3, "The CA bundle " + ca_bundle + " does not exist");
    }
    // CURL_BLOB_COPY gives libcurl its own copy, since `pem` ends with this method while the
    // transfer comes later.
    curl_blob blob{pem->data(), pem->size(), CURL_BLOB_COPY};
    // Both the built-in bundle file and the built-in directory go: the bundle
    // replaces the system store rather than adding to it.
    CURL* curl = handle_.get();
    if (curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr) != CURLE_OK) {
        throw Failure(FailureKind::S3,
                      "The CA bundle " + ca_bundle + " cannot be handed to libcurl");
    }
}

void CurlRequest::collect_body(std::size_t limit) {
    // The limit is applied twice: libcurl compares it with a declared length, and write_body
    // counts the bytes that arrive, which also covers an answer that declares none. Clearing
    // stream_ makes write_body collect again after an earlier stream_body().
    limit_ = limit;
    stream_ = nullptr;
    const curl_off_t max_size = static_cast<curl_off_t>(limit);
    set(CURLOPT_MAXFILESIZE_LARGE, max_size);
}

void CurlRequest::stream_body(std::function<bool(std::string_view chunk)> write) {
    // While stream_ is set, write_body passes chunks straight on, so body_ stays as it is and
    // limit_ is not consulted.
    stream_ = std::move(write);
    // A streamed body is a large one: fewer, larger reads and writes of it.
    set(CURLOPT_BUFFERSIZE, STREAM_BUFFER_SIZE);
}

void CurlRequest::on_header(std::function<void(std::string_view line)> seen) {
    header_seen_ = std::move(seen);
}

void CurlRequest::on_data(std::function<void()> seen) {
    data_seen_ = std::move(seen);
}

// Stops the transfer as soon as the body would pass the limit, so an endless or
// oversized answer never grows past it in memory.
size_t CurlRequest::write_body(char* data, size_t size, size_t count, void* user) {
    auto* request = static_cast<CurlRequest*>(user);
    const size_t n = size * count;
    if (request->data_seen_) {
        request->data_seen_();
    }
    if (request->stream_) {
        // Returning CURL_WRITEFUNC_ERROR makes perform() fail with a write error. overflowed_
        // stays unset here, which tells a refusal by the receiver from a body over the limit.
        return request->stream_(std::string_view(data, n)) ? n : CURL_WRITEFUNC_ERROR;
    }
    // Subtracting avoids the overflow that adding the sizes could cause, and cannot wrap while
    // body_ is no longer than limit_. With a limit of 10 and 8 bytes kept, a chunk of 2 is
    // appended and one of 3 is refused whole. Without a collect_body() or stream_body() call
    // limit_ is 0, so the first non-empty chunk ends the transfer.
    if (n > request->limit_ - request->body_.size()) {
        request->overflowed_ = true;
        return CURL_WRITEFUNC_ERROR;
    }
    request->body_.append(data, n);
    return n;
}

size_t CurlRequest::read_header(char* data, size_t size, size_t count, void* user) {
    auto* request = static_cast<CurlRequest*>(user);
    if (request->data_seen_) {
        request->data_seen_();
    }
    if (request->header_seen_) {
        request->header_seen_(std::string_view(data, size * count));
    }
    // libcurl takes a count other than the one it delivered as an error, so the full size is
    // returned whatever the callbacks did.
    return size * count;
}

CURLcode CurlRequest::perform() {
    // Clears the text of an earlier run, so that error_text() cannot report it for this one. body_
    // and overflowed_ are not reset here.
    error_[0] = '\0';
    const CURLcode code = curl_easy_perform(handle_.get());
    // A declared length over the limit ends the transfer before any body arrives.
    if (code == CURLE_FILESIZE_EXCEEDED) {
        overflowed_ = true;
    }
    return code;
}

long CurlRequest::status() const {
    long status = 0;
    if (curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
        return 0;
    }
    return status;
}

long CurlRequest::connect_status() const {
    long status = 0;
    if (curl_easy_getinfo(handle_.get(), CURLINFO_HTTP_CONNECTCODE, &status) != CURLE_OK) {
        return 0;
    }
    return status;
}

std::string CurlRequest::error_text(CURLcode code) const {
    return error_[0] != '\0' ? error_.data() : curl_easy_strerror(code);
}

std::string CurlRequest::failure_text(const std::string& method, const std::string& reason) const {
    return method + " " + url_without_user_info(url_) + ": " + reason;
}

}  // namespace velmora::platform
