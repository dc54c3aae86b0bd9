/*
 * Checks region names and http(s) URLs from configuration and breaks the URLs into parts, without
 * locale or regular expressions. Both URL functions first pass through http_scheme and
 * is_visible_ascii, so they share the same idea of a scheme and of permitted bytes.
 * endpoint_url_form accepts a bare endpoint only, while parse_http_url also keeps a path, query or
 * fragment. Malformed text gives nullopt, which normalise_endpoint_url turns into a Failure.
 */
#include "platform/aws/aws_syntax.hpp"

#include <algorithm>

#include "platform/failure.hpp"
#include "platform/outside_text.hpp"

namespace velmora::platform::aws {
namespace {

bool is_alnum(char c) {
    // Plain ASCII ranges, unlike std::isalnum, do not depend on the locale and are well defined
    // for negative char values.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The lower-cased scheme when `text` begins with "http://" or "https://" in any
// case; `rest` gets what follows the "://".
std::optional<std::string> http_scheme(std::string_view text, std::string_view& rest) {
    const size_t sep = text.find("://");
    // The lengths of "http" and "https"; a missing separator gives npos and fails here too.
    if (sep != 4 && sep != 5) {
        return std::nullopt;
    }
    std::string scheme(text.substr(0, sep));
    for (char& c : scheme) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (scheme != "http" && scheme != "https") {
        return std::nullopt;
    }
    rest = text.substr(sep + 3);
    return scheme;
}

}  // namespace

bool is_region_name(std::string_view text) {
    // The empty test must come first, since front and back are undefined on empty text.
    if (text.empty() || text.size() > 63 || !is_alnum(text.front()) || !is_alnum(text.back())) {
        return false;
    }
    for (char c : text) {
        if (!is_alnum(c) && c != '-') {
            return false;
        }
    }
    return true;
}

bool is_visible_ascii(std::string_view text) {
    for (char c : text) {
        // Bytes from 0x80 up fail either way: they are negative where char is signed and above
        // 0x7E where it is not.
        if (c < 0x21 || c > 0x7E) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> endpoint_url_form(std::string_view text) {
    std::string_view rest;
    const auto scheme = http_scheme(text, rest);
    if (!scheme || !is_visible_ascii(rest)) {
        return std::nullopt;
    }
    const std::string_view authority = rest.substr(0, rest.find('/'));
    if (authority.empty() || authority.find_first_of("?#@") != std::string_view::npos ||
        rest.find_first_not_of('/', authority.size()) != std::string_view::npos) {
        return std::nullopt;
    }
    return *scheme + "://" + std::string(authority);
}

std::optional<HttpUrlParts> parse_http_url(std::string_view text) {
    std::string_view rest;
    const auto scheme = http_scheme(text, rest);
    if (!scheme || !is_visible_ascii(rest)) {
        return std::nullopt;
    }
    HttpUrlParts parts;
    parts.scheme = *scheme;
    size_t at = 0;
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        // A position of 1 means "[]", an empty literal.
        if (close == std::string_view::npos || close == 1) {
            return std::nullopt;
        }
        parts.host = rest.substr(1, close - 1);
        // An IPv6 literal, optionally with a zone ("%eth0").
        for (char c : parts.host) {
            if (!is_alnum(c) && c != ':' && c != '.' && c != '%') {
                return std::nullopt;
            }
        }
        at = close + 1;
    } else {
        // min turns npos into the full length when the host is all there is.
        at = std::min(rest.find_first_of("/:?#@"), rest.size());
        parts.host = rest.substr(0, at);
        if (parts.host.empty()) {
            return std::nullopt;
        }
    }
    if (at < rest.size() && rest[at] == ':') {
        // Steps over the colon and remembers where the digits start, so "host:" without a port is
        // refused below.
        const size_t digits = ++at;
        while (at < rest.size() && is_digit(rest[at])) {
            ++at;
        }
        if (at == digits) {
            return std::nullopt;
        }
        parts.port = rest.substr(digits, at - digits);
    }
    // Also refuses user information: the host of "user@host" ends at "@", which may not follow a
    // host or port.
    if (at < rest.size() && rest[at] != '/' && rest[at] != '?' && rest[at] != '#') {
        return std::nullopt;
    }
    parts.rest = rest.substr(at);
    return parts;
}

std::string normalise_endpoint_url(const std::string& url) {
    if (auto form = endpoint_url_form(url)) {
        return *form;
    }
    // User information in a URL may be a password: such a URL is not quoted.
    const std::string shown =
        url.find('@') == std::string::npos ? outside_text(url) : "(with user information)";
    throw Failure(FailureKind::S3, "The configured endpoint \"" + shown +
                                       "\" is not of the form http(s)://host[:port]");
}

}  // namespace velmora::platform::aws
