#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform::aws {

// True for 1-63 of a-z A-Z 0-9 "-", starting and ending with a letter or digit:
// a region goes into host names and the signing scope, so nothing else is one.
[[nodiscard]] bool is_region_name(std::string_view text);

// True when every byte is visible ASCII (0x21..0x7E); empty text is too.
[[nodiscard]] bool is_visible_ascii(std::string_view text);

// "http://host[:port]" with the scheme lower-cased, for text of the form
// http(s)://AUTHORITY followed by nothing but "/"s, where AUTHORITY is visible
// ASCII without "/", "?", "#", "@"; nullopt for anything else. One pass, no
// backtracking, so any length is safe.
std::optional<std::string> endpoint_url_form(std::string_view text);

// Checks a configured endpoint URL and returns it as "scheme://host[:port]".
// Throws Failure ("S3") for another scheme, a missing host, or a path.
std::string normalise_endpoint_url(const std::string& url);

// The parts of an http(s) URL: scheme lower-cased, host without the brackets of
// an IPv6 literal, port digits ("" when none), and the rest from the first "/",
// "?" or "#" on ("" when none).
struct HttpUrlParts {
    std::string scheme;
    std::string host;
    std::string port;
    std::string rest;
};

// Parses http(s)://HOST[:PORT][REST]: HOST is "[" IPv6-literal "]" or a run
// without "/", ":", "?", "#", "@"; every byte must be visible ASCII. nullopt for
// anything else. One pass, no backtracking.
std::optional<HttpUrlParts> parse_http_url(std::string_view text);

}  // namespace velmora::platform::aws
