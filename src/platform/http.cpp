#include "platform/http.hpp"

#include <chrono>

#include "platform/curl_request.hpp"
#include "platform/failure.hpp"

namespace velmora::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct IdleWatch {
    std::chrono::seconds limit{0};
    Clock::time_point last_data = Clock::now();
    bool connected = false;  // the idle clock runs only once connected
    bool idled = false;
    std::string peer_address;  // of the first connection: redirects stay there
    int peer_port = 0;
    std::string strayed_to;  // where a redirect led instead, "address:port"
};

std::string address_and_port(const std::string& address, int port) {
    const bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// Called once a connection stands (again after each redirect), before the request
// is sent: connecting has its own limit, and the wait for the answer starts here.
// A redirect that led to another address or port is not sent.
int note_connected(void* user, char* peer_address, char*, int peer_port, int) {
    auto* watch = static_cast<IdleWatch*>(user);
    if (!watch->connected) {
        watch->peer_address = peer_address;
        watch->peer_port = peer_port;
    } else if (watch->peer_address != peer_address || watch->peer_port != peer_port) {
        watch->strayed_to = address_and_port(peer_address, peer_port);
        return CURL_PREREQFUNC_ABORT;
    }
    watch->connected = true;
    watch->last_data = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// libcurl calls this at least once a second while it waits. Its own low-speed
// check averages over several seconds, so a stream that stalls after a few bytes
// would be given far longer than one wait; this ends it after the idle limit.
int check_idle(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* watch = static_cast<IdleWatch*>(user);
    watch->idled = watch->connected && Clock::now() - watch->last_data > watch->limit;
    return watch->idled ? 1 : 0;
}

void apply_limits(CurlRequest& request, const HttpGetOptions& options) {
    request.set(CURLOPT_CONNECTTIMEOUT, options.connect_timeout_sec);
    // A server that sends a byte now and then never trips the wait limit; the total
    // limit still ends it.
    request.set(CURLOPT_TIMEOUT, options.total_timeout_sec);
    request.set(CURLOPT_FOLLOWLOCATION, 1L);
    request.set(CURLOPT_MAXREDIRS, options.max_redirects);
    request.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // No Accept-Encoding is sent and nothing is decoded: a compressed answer stays
    // as small as it came, and no decompressor runs on what the server sends.
    request.set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    request.collect_body(options.max_body_bytes);
}

void watch_idle(CurlRequest& request, IdleWatch& watch) {
    request.on_data([&watch] { watch.last_data = Clock::now(); });
    request.set(CURLOPT_NOPROGRESS, 0L);
    request.set(CURLOPT_XFERINFOFUNCTION, &check_idle);
    request.set(CURLOPT_XFERINFODATA, &watch);
    request.set(CURLOPT_PREREQFUNCTION, &note_connected);
    request.set(CURLOPT_PREREQDATA, &watch);
}

std::string failure_reason(const CurlRequest& request, const IdleWatch& watch, CURLcode code) {
    if (request.body_overflowed()) {
        return "response body exceeds " + std::to_string(request.body_limit()) + " bytes";
    }
    if (!watch.strayed_to.empty()) {
        return "redirect to " + watch.strayed_to + " not followed: it leaves " +
               address_and_port(watch.peer_address, watch.peer_port);
    }
    if (watch.idled) {
        return "no data received for " + std::to_string(watch.limit.count()) + " seconds";
    }
    return request.error_text(code);
}

}  // namespace

HttpResponse http_get(const std::string& url, const HttpGetOptions& options) {
    // The endpoints are local; a proxy from the environment must not reroute them.
    CurlRequest request(url, ProxyUse::none);
    IdleWatch watch;
    watch.limit = std::chrono::seconds(options.read_timeout_sec);
    apply_limits(request, options);
    watch_idle(request, watch);
    const CURLcode code = request.perform();
    if (code != CURLE_OK) {
        throw Failure(FailureKind::Http,
                      request.failure_text("GET", failure_reason(request, watch, code)));
    }
    return {request.status(), request.take_body(), watch.peer_address, watch.peer_port};
}

}  // namespace velmora::platform
