#include "platform/http.hpp"

#include <curl/curl.h>

#include <array>
#include <chrono>

#include "platform/curl_handle.hpp"
#include "platform/failure.hpp"

namespace velmora::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct Transfer {
    std::string* body;
    size_t limit;
    std::chrono::seconds idle_limit;
    Clock::time_point last_data = Clock::now();
    bool connected = false;  // the idle clock runs only once connected
    bool overflowed = false;
    bool idled = false;
};

// Stops the transfer as soon as the body would pass the limit, so an endless or
// oversized answer never grows past it in memory.
size_t append_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->last_data = Clock::now();
    if (n > t->limit - t->body->size()) {
        t->overflowed = true;
        return CURL_WRITEFUNC_ERROR;
    }
    t->body->append(data, n);
    return n;
}

size_t note_header(char*, size_t size, size_t count, void* user) {
    static_cast<Transfer*>(user)->last_data = Clock::now();
    return size * count;
}

// Called once a connection stands (again after each redirect), before the request
// is sent: connecting has its own limit, and the wait for the answer starts here.
int note_connected(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    t->connected = true;
    t->last_data = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// libcurl calls this at least once a second while it waits. Its own low-speed
// check averages over several seconds, so a stream that stalls after a few bytes
// would be given far longer than one wait; this ends it after idle_limit.
int check_idle(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    t->idled = t->connected && Clock::now() - t->last_data > t->idle_limit;
    return t->idled ? 1 : 0;
}

void set(CURL* curl, CURLoption option, long value) {
    if (curl_easy_setopt(curl, option, value) != CURLE_OK) {
        throw Failure("HTTP", "Cannot configure the HTTP client");
    }
}

void set(CURL* curl, CURLoption option, const char* value) {
    if (curl_easy_setopt(curl, option, value) != CURLE_OK) {
        throw Failure("HTTP", "Cannot configure the HTTP client");
    }
}

void apply_limits(CURL* curl, const HttpGetOptions& options) {
    set(curl, CURLOPT_NOSIGNAL, 1L);
    set(curl, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_sec);
    // A server that sends a byte now and then never trips the wait limit; the total
    // limit still ends it.
    set(curl, CURLOPT_TIMEOUT, options.total_timeout_sec);
    set(curl, CURLOPT_FOLLOWLOCATION, 1L);
    set(curl, CURLOPT_MAXREDIRS, options.max_redirects);
    set(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    set(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // No Accept-Encoding is sent and nothing is decoded: a compressed answer stays
    // as small as it came, and no decompressor runs on what the server sends.
    set(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // The endpoints are local; a proxy from the environment must not reroute them.
    set(curl, CURLOPT_PROXY, "");
    const curl_off_t max_size = static_cast<curl_off_t>(options.max_body_bytes);
    if (curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, max_size) != CURLE_OK) {
        throw Failure("HTTP", "Cannot configure the HTTP client");
    }
}

void set_callbacks(CURL* curl, Transfer& transfer, char* error_buffer) {
    set(curl, CURLOPT_NOPROGRESS, 0L);
    if (curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append_body) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &note_header) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &check_idle) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &note_connected) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer) != CURLE_OK) {
        throw Failure("HTTP", "Cannot configure the HTTP client");
    }
}

std::string describe(CURLcode code, const char* error_buffer, const Transfer& t) {
    if (t.overflowed || code == CURLE_FILESIZE_EXCEEDED) {
        return "response body exceeds " + std::to_string(t.limit) + " bytes";
    }
    if (t.idled) {
        return "no data received for " + std::to_string(t.idle_limit.count()) + " seconds";
    }
    return error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
}

}  // namespace

HttpResponse http_get(const std::string& url, const HttpGetOptions& options) {
    CurlEasy handle = make_curl_easy();
    CURL* curl = handle.get();
    HttpResponse response;
    Transfer transfer{&response.body, options.max_body_bytes,
                      std::chrono::seconds(options.read_timeout_sec)};
    std::array<char, CURL_ERROR_SIZE> error_buffer{};

    apply_limits(curl, options);
    set_callbacks(curl, transfer, error_buffer.data());
    set(curl, CURLOPT_URL, url.c_str());
    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) {
        throw Failure("HTTP", "GET " + url + ": " + describe(code, error_buffer.data(), transfer));
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

}  // namespace velmora::platform
