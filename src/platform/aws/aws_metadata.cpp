/*
 * Fetches AWS credentials over HTTP from one of two services: a container credentials endpoint
 * named by environment variables, or the EC2 instance metadata service. Both paths check outside
 * text before it enters a URL or header, send the request through aws_http_request and hand the
 * JSON body to credentials_from_json. They differ in how they report trouble: the container path
 * throws Failure once a URI is set, while the metadata path turns a Failure into a reason in its
 * result. The metadata exchange has a fixed order, because the session token is needed to ask for
 * the role name, and both are needed to ask for the credentials.
 */
#include "platform/aws/aws_metadata.hpp"

#include <arpa/inet.h>

#include "platform/aws/aws_credential_json.hpp"
#include "platform/aws/aws_http.hpp"
#include "platform/aws/aws_ini.hpp"
#include "platform/aws/aws_profile.hpp"
#include "platform/aws/aws_syntax.hpp"
#include "platform/failure.hpp"
#include "platform/fs.hpp"
#include "platform/outside_text.hpp"
#include "platform/text.hpp"

namespace velmora::platform::aws {
namespace {

const char* const CONTAINER_HOST = "http://169.254.170.2";

bool is_loopback(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Plain http may only reach the container agent's addresses or this host;
// anything else must be https, so the credentials never cross a network unencrypted.
void check_full_uri(const std::string& uri) {
    const auto parts = parse_http_url(uri);
    if (!parts) {
        throw Failure(FailureKind::S3, "AWS_CONTAINER_CREDENTIALS_FULL_URI is not an http(s) URL");
    }
    const std::string& host = parts->host;
    const bool https = parts->scheme == "https";
    // The hosts are compared as exact text, the IPv6 one without brackets. An https URL passes
    // with any host.
    if (https || host == "localhost" || host == "169.254.170.2" || host == "169.254.170.23" ||
        host == "fd00:ec2::23" || is_loopback(host)) {
        return;
    }
    throw Failure(FailureKind::S3,
                  "AWS_CONTAINER_CREDENTIALS_FULL_URI uses plain http to " +
                      outside_text(host, 64) +
                      ", which is neither this host nor the container credentials host");
}

// The token file wins over the token variable whenever its variable is set, even if the file turns
// out to hold nothing. An empty result means that no token is configured, and the caller then
// sends no Authorization header.
std::string container_token() {
    std::string token;
    if (const auto file = aws_env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
        token = read_aws_token_file(*file, "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
    } else {
        token = aws_env("AWS_CONTAINER_AUTHORIZATION_TOKEN").value_or("");
    }
    // Trimming comes before the byte check, so that a line end after the token, common in files,
    // does not get it refused.
    token = trim(token, LINE_BLANKS);
    // The token goes into a header line: tabs and spaces are all it may hold
    // besides visible ASCII.
    for (const char c : token) {
        // This holds whether char is signed or not: a byte such as 0xC3 is negative when signed
        // and fails the first test, and is above 0x7E when unsigned and fails the second. DEL
        // (0x7F) fails the second either way.
        if ((c < 0x20 && c != '\t') || c > 0x7E) {
            throw Failure(FailureKind::S3,
                          "The container authorization token holds a byte other than "
                          "visible ASCII, space or tab");
        }
    }
    return token;
}

AwsHttpRequest imds_request(const std::string& method, const std::string& url,
                            const std::string& header) {
    AwsHttpRequest request;
    request.method = method;
    request.url = url;
    request.headers.push_back(header);
    // The limits are short because a machine outside EC2 may have nothing answering at this
    // address, and the caller would otherwise wait long to learn that.
    request.connect_timeout_ms = 1000;
    request.timeout_ms = 2000;
    request.what = "EC2 instance metadata";
    return request;
}

// Takes the first of several lines, so "role-a\nrole-b" gives "role-a". Without a newline, find
// returns npos and substr keeps the whole text.
std::string first_line(const std::string& text) {
    return trim_end(text.substr(0, text.find('\n')), LINE_BLANKS);
}

// The role name goes into the URL path, so only the characters IAM allows in it.
bool is_role_name(const std::string& role) {
    // "/", "?", "#" and "%" are absent from the set, so an accepted name stays a single path
    // segment of the credentials URL.
    return !role.empty() && role.size() <= 128 &&
           role.find_first_not_of(
               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
               "0123456789+=,.@_-") == std::string::npos;
}

}  // namespace

std::optional<AwsCredentials> container_credentials(const std::string& ca_bundle) {
    AwsHttpRequest request;
    // The relative URI wins when both variables are set. aws_env never returns an empty string, so
    // the first character can be read without a length check.
    if (const auto relative = aws_env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
        // Without the leading "/" the text could change the host ("@host/...").
        if ((*relative)[0] != '/') {
            throw Failure(FailureKind::S3,
                          "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI does not begin with \"/\"");
        }
        if (!is_visible_ascii(*relative)) {
            throw Failure(FailureKind::S3,
                          "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI holds a byte other than "
                          "visible ASCII");
        }
        request.url = CONTAINER_HOST + *relative;
    } else if (const auto full = aws_env("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
        check_full_uri(*full);
        request.url = *full;
    } else {
        // Absence means "not configured" and lets a caller try another source; a configured
        // endpoint that fails throws instead.
        return std::nullopt;
    }
    const std::string token = container_token();
    if (!token.empty()) {
        request.headers.push_back("Authorization: " + token);
    }
    request.connect_timeout_ms = 2000;
    request.timeout_ms = 4000;
    request.ca_bundle = ca_bundle;
    request.what = "The container credentials endpoint";
    const AwsHttpResponse response = aws_http_request(request);
    if (response.status != 200) {
        throw Failure(FailureKind::S3,
                      request.what + " answered HTTP " + std::to_string(response.status));
    }
    return credentials_from_json(response.body, "Token", request.what);
}

ImdsResult imds_credentials(const std::string& endpoint) {
    const std::string base = endpoint + "/latest/";
    // A Failure from any of the three requests, or from parsing the last answer, ends up in
    // why_not. An endpoint that cannot be determined is a different matter: imds_endpoint runs
    // before this and throws.
    try {
        const AwsHttpResponse token = aws_http_request(
            imds_request("PUT", base + "api/token", "x-aws-ec2-metadata-token-ttl-seconds: 21600"));
        if (token.status != 200 || token.body.empty()) {
            return {std::nullopt,
                    "its token request was refused with HTTP " + std::to_string(token.status)};
        }
        // The token is copied into a header of the next two requests, where a line break would
        // start another header line.
        if (!is_visible_ascii(token.body)) {
            return {std::nullopt, "its session token holds a byte other than visible ASCII"};
        }
        const std::string token_header = "x-aws-ec2-metadata-token: " + token.body;
        const std::string roles_url = base + "meta-data/iam/security-credentials/";
        const AwsHttpResponse roles =
            aws_http_request(imds_request("GET", roles_url, token_header));
        const std::string role = first_line(roles.body);
        if (roles.status != 200 || role.empty()) {
            return {std::nullopt,
                    "the instance has no IAM role (HTTP " + std::to_string(roles.status) + ")"};
        }
        if (!is_role_name(role)) {
            return {std::nullopt, "it named a role that is not a valid IAM role name"};
        }
        const AwsHttpResponse answer =
            aws_http_request(imds_request("GET", roles_url + role, token_header));
        if (answer.status != 200) {
            return {std::nullopt, "the role's credentials were refused with HTTP " +
                                      std::to_string(answer.status)};
        }
        return {credentials_from_json(answer.body, "Token", "EC2 instance metadata"), ""};
    } catch (const Failure& failure) {
        return {std::nullopt, failure.what()};
    }
}

std::string imds_endpoint(const std::optional<std::string>& configured,
                          const std::optional<std::string>& mode) {
    if (configured) {
        return normalise_endpoint_url(*configured);
    }
    // The mode is compared without regard to case, so "IPv6" selects the IPv6 address. An absent
    // mode becomes "ipv4" and can't reach the throw below, which is why *mode may be read there.
    const std::string lowered = to_lower(mode.value_or("ipv4"));
    if (lowered == "ipv6") {
        return "http://[fd00:ec2::254]";
    }
    if (lowered != "ipv4") {
        throw Failure(FailureKind::S3, "The EC2 metadata endpoint mode \"" +
                                           outside_text(*mode, 64) + "\" is neither IPv4 nor IPv6");
    }
    return "http://169.254.169.254";
}

}  // namespace velmora::platform::aws
