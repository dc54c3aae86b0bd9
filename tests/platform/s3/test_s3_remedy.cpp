#include "platform/s3/s3_remedy.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/clock.hpp"

namespace velmora::platform::s3 {
namespace {

GetResponse failed_transfer(CURLcode code, const std::string& text) {
    GetResponse response;
    response.transfer_failed = true;
    response.transfer_code = static_cast<int>(code);
    response.transfer_error = text;
    return response;
}

GetResponse error_answer(long status, const std::string& code, const std::string& date) {
    GetResponse response;
    response.status = status;
    response.error_body = "<Error><Code>" + code + "</Code><Message>m</Message></Error>";
    if (!date.empty()) {
        response.headers["date"] = date;
    }
    return response;
}

std::string http_date(std::time_t when) {
    char text[64];
    std::tm utc{};
    ::gmtime_r(&when, &utc);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

TEST(S3FailureRemedy, NamesCauseAndRemedyWithTheValues) {
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("https_proxy");
    aws::S3Settings standard;
    standard.region = "eu-west-11";
    standard.region_source = "AWS_REGION";
    aws::S3Settings custom;
    custom.endpoint = "https://store.example.net";
    const TransferLimits limits;  // connect 10 s, 1024 bytes/s for 30 s
    const std::string aws_url = "https://velmora-releases.s3.eu-west-11.amazonaws.com/k";
    const std::string lan_url = "https://10.0.0.9:9000/velmora-releases/k";
    const std::time_t now = now_seconds();

    struct Case {
        const char* name;
        const aws::S3Settings& settings;
        std::string url;
        GetResponse response;
        std::string wanted;  // "" : nothing added
    };
    const std::vector<Case> cases = {
        {"region", standard, aws_url,
         failed_transfer(CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host"),
         " (the host name is made from the region \"eu-west-11\", set by AWS_REGION: check that "
         "it names an AWS region)"},
        {"endpoint host", custom, lan_url,
         failed_transfer(CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host"),
         " (check the host of the endpoint https://store.example.net)"},
        {"no connect answer", custom, lan_url,
         failed_transfer(CURLE_OPERATION_TIMEDOUT, "Connection timed out after 10001 milliseconds"),
         " (no answer from 10.0.0.9:9000 in 10 s: check the endpoint's address, the route to it "
         "and the firewall)"},
        {"stalled", custom, lan_url,
         failed_transfer(CURLE_OPERATION_TIMEDOUT,
                         "Operation too slow. Less than 1024 bytes/sec transferred the last 30 "
                         "seconds"),
         " (no answer from 10.0.0.9:9000 in 30 s: check the endpoint's address, the route to it "
         "and the firewall)"},
        {"tls to plain http", custom, lan_url,
         failed_transfer(CURLE_SSL_CONNECT_ERROR, "SSL routines::wrong version number"),
         " (10.0.0.9:9000 answers plain HTTP, not TLS: write the endpoint as http://10.0.0.9:9000 "
         "in endpoint_url or AWS_ENDPOINT_URL, or turn TLS on there)"},
        {"other tls failure", custom, lan_url,
         failed_transfer(CURLE_PEER_FAILED_VERIFICATION, "certificate has expired"), ""},
        {"refused without proxy", custom, lan_url,
         failed_transfer(CURLE_COULDNT_CONNECT, "Couldn't connect to server"), ""},
        {"skewed, no date", custom, lan_url, error_answer(403, "RequestTimeTooSkewed", ""),
         " (S3 refuses the local clock: check NTP, timedatectl status)"},
        {"denied, clock fine", custom, lan_url, error_answer(403, "AccessDenied", http_date(now)),
         ""},
        {"missing key", custom, lan_url, error_answer(404, "NoSuchKey", http_date(now - 3600)), ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(s3_failure_remedy(c.settings, c.url, c.response, limits), c.wanted) << c.name;
    }

    const std::string skewed = s3_failure_remedy(
        custom, lan_url, error_answer(403, "RequestTimeTooSkewed", http_date(now - 3600)), limits);
    // The clock may tick between the two readings of it.
    const auto wanted = [&](std::time_t local) {
        return " (local clock " + format_utc(local) + ", S3's " + format_utc(now - 3600) + ": " +
               std::to_string(local - now + 3600) +
               " s apart; S3 refuses requests more than 15 minutes off: check NTP, timedatectl "
               "status)";
    };
    EXPECT_TRUE(skewed == wanted(now) || skewed == wanted(now + 1)) << skewed;
}

TEST(S3FailureRemedy, ProxyThatRefusesOrWantsCredentials) {
    ::setenv("HTTPS_PROXY", "http://ops:secret@proxy.site:3128", 1);
    aws::S3Settings custom;
    custom.endpoint = "https://store.example.net";
    const std::string url = "https://store.example.net/velmora-releases/k";
    GetResponse tunnel = failed_transfer(CURLE_RECV_ERROR, "CONNECT tunnel failed, response 407");
    tunnel.proxy_status = 407;
    const std::string refused =
        s3_failure_remedy(custom, url, failed_transfer(CURLE_COULDNT_CONNECT, "refused"), {});
    const std::string wants = s3_failure_remedy(custom, url, tunnel, {});
    ::unsetenv("HTTPS_PROXY");

    EXPECT_EQ(refused,
              " (requests go through the proxy http://proxy.site:3128 from HTTPS_PROXY/HTTP_PROXY:"
              " check that it runs and lets this device through, or name the endpoint's host in "
              "NO_PROXY)");
    EXPECT_EQ(wants,
              " (the proxy http://proxy.site:3128 wants credentials (407 Proxy Authentication "
              "Required): give them in the proxy URL, HTTPS_PROXY=http://USER:PASSWORD@"
              "proxy.site:3128, or have the proxy let this device through)");
    EXPECT_EQ(wants.find("secret"), std::string::npos);
}

TEST(ParseHttpDate, ReadsOnlyTheHttpForm) {
    EXPECT_EQ(parse_http_date("Tue, 15 Dec 2026 08:00:01 GMT"), 1797321601);
    EXPECT_EQ(format_utc(*parse_http_date("Thu, 01 Jan 1970 00:00:00 GMT")),
              "1970-01-01 00:00:00 UTC");
    for (const char* text : {"", "Tue, 15 Dec 2026 08:00:01", "Tue, 15 Dez 2026 08:00:01 GMT",
                             "Tue, 15 Dec 2026 08:00:01 GMT trailing", "2026-12-15T08:00:01Z"}) {
        EXPECT_EQ(parse_http_date(text), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace velmora::platform::s3
