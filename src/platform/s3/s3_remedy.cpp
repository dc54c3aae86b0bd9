/*
 * Turns a finished GetResponse into a parenthesised hint, or into an empty string when there is
 * nothing useful to say. s3_failure_remedy picks the branch: a proxy's 407 first, then a non-2xx
 * status, which goes to clock_remedy, then a failed transfer, which transfer_remedy sorts by its
 * CURLcode. The texts are put together from the response, the settings, the limits and the proxy
 * that the environment names for the URL.
 */
#include "platform/s3/s3_remedy.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <ctime>

#include "platform/clock.hpp"
#include "platform/curl_request.hpp"
#include "platform/outside_text.hpp"
#include "platform/s3/s3_retry.hpp"

namespace velmora::platform::s3 {
namespace {

// S3 refuses a signed request whose time is further than this from its own.
constexpr long MAX_CLOCK_SKEW_SEC = 15 * 60;

// Response headers are stored under lowercase names, so `name` must be lowercase; a missing header
// reads as "".
std::string header(const GetResponse& response, const std::string& name) {
    const auto found = response.headers.find(name);
    return found == response.headers.end() ? "" : found->second;
}

// "host:port" of a URL, for texts.
std::string authority(const std::string& url) {
    const std::string bare = url_without_user_info(url);
    const size_t start = bare.find("://");
    const size_t from = start == std::string::npos ? 0 : start + 3;
    return bare.substr(from, bare.find_first_of("/?#", from) - from);
}

std::string clock_remedy(const GetResponse& response, const S3ErrorBody& error) {
    const auto server = parse_http_date(header(response, "date"));
    const bool refused = error.code == "RequestTimeTooSkewed" || error.code == "RequestExpired";
    // Without a readable Date header the gap cannot be measured, so the clock is blamed only when
    // S3's error code says so.
    if (!server) {
        return refused ? " (S3 refuses the local clock: check NTP, timedatectl status)" : "";
    }
    const std::time_t local = now_seconds();
    const long apart = static_cast<long>(local - *server);
    // An explicit skew code is enough by itself. Any other answer must be a 403 with a gap above
    // 900 s: 901 s gives the hint, 900 s does not.
    if (!refused && (response.status != 403 || std::labs(apart) <= MAX_CLOCK_SKEW_SEC)) {
        return "";
    }
    return " (local clock " + format_utc(local) + ", S3's " + format_utc(*server) + ": " +
           std::to_string(std::labs(apart)) +
           " s apart; S3 refuses requests more than 15 minutes off: check NTP, timedatectl "
           "status)";
}

std::string transfer_remedy(const aws::S3Settings& settings, const std::string& url,
                            const GetResponse& response, const TransferLimits& limits) {
    const std::string proxy = url_without_user_info(proxy_from_environment(url).proxy);
    const bool https = url.rfind("https://", 0) == 0;
    switch (static_cast<CURLcode>(response.transfer_code)) {
        case CURLE_SSL_CONNECT_ERROR:
            // "wrong version number" is OpenSSL's complaint when the peer's first bytes are no TLS
            // record, as when a plain HTTP server answers. Other handshake failures get no hint.
            if (https &&
                response.transfer_error.find("wrong version number") != std::string::npos) {
                return " (" + authority(url) +
                       " answers plain HTTP, not TLS: write the endpoint as http://" +
                       authority(url) +
                       " in endpoint_url or AWS_ENDPOINT_URL, or turn TLS on there)";
            }
            return "";
        case CURLE_COULDNT_CONNECT:
            if (!proxy.empty()) {
                return " (requests go through the proxy " + proxy +
                       " from HTTPS_PROXY/HTTP_PROXY: check that it runs and lets this device "
                       "through, or name the endpoint's host in NO_PROXY)";
            }
            return "";
        case CURLE_COULDNT_RESOLVE_PROXY:
            return " (the proxy " + proxy + " from HTTPS_PROXY/HTTP_PROXY has no address)";
        case CURLE_COULDNT_RESOLVE_HOST:
            // With no endpoint set, the host name was derived from the region, so the region is
            // the value to check.
            if (settings.endpoint.empty()) {
                return " (the host name is made from the region \"" + settings.region + "\"" +
                       (settings.region_source.empty() ? ""
                                                       : ", set by " + settings.region_source) +
                       ": check that it names an AWS region)";
            }
            return " (check the host of the endpoint " + settings.endpoint + ")";
        case CURLE_OPERATION_TIMEDOUT: {
            // libcurl uses this one code both for the connect limit and for the low-speed abort;
            // its text says "too slow" for the latter. The choice decides which limit is quoted:
            // 30 s or 10 s with the default limits.
            const bool slow = response.transfer_error.find("too slow") != std::string::npos;
            const long seconds = slow ? limits.low_speed_time_sec : limits.connect_timeout_sec;
            return " (no answer from " + authority(url) + " in " + std::to_string(seconds) + " s" +
                   (proxy.empty() ? "" : " through the proxy " + proxy) +
                   ": check the endpoint's address, the route to it and the firewall)";
        }
        default:
            return "";
    }
}

}  // namespace

std::string s3_failure_remedy(const aws::S3Settings& settings, const std::string& url,
                              const GetResponse& response, const TransferLimits& limits) {
    // A proxy's 407 is the response status for plain HTTP, but the answer to CONNECT for a
    // tunnelled https request. It is tested first because the status branch below knows only about
    // clocks.
    if (response.status == 407 || response.proxy_status == 407) {
        const std::string proxy = url_without_user_info(proxy_from_environment(url).proxy);
        return " (the proxy " + proxy +
               " wants credentials (407 Proxy Authentication Required): give them in the proxy "
               "URL, HTTPS_PROXY=http://USER:PASSWORD@" +
               authority(proxy) + ", or have the proxy let this device through)";
    }
    // Status 0 means that no response arrived, which is left to the transfer branch.
    if (response.status != 0 && (response.status < 200 || response.status > 299)) {
        return clock_remedy(response, parse_s3_error(response.error_body));
    }
    return response.transfer_failed ? transfer_remedy(settings, url, response, limits) : "";
}

}  // namespace velmora::platform::s3
