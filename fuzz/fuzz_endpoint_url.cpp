// The endpoint, URL and region parsers on any text: whatever they accept must be
// what they promise (and nothing that changes the host or injects a header), and
// what they refuse must fail with a short one-line text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "platform/aws/aws_syntax.hpp"
#include "platform/failure.hpp"

namespace {

using velmora::fuzz::finding;

// An empty text passes, so callers test for emptiness themselves. Bytes from 0x80 up fail whether
// char is signed (negative, below 0x21) or unsigned (above 0x7E).
bool is_visible_ascii(const std::string& text) {
    for (const char c : text) {
        if (c < 0x21 || c > 0x7E) {
            return false;
        }
    }
    return true;
}

// Runs both endpoint functions on the same text and requires them to agree: one returns the
// accepted form exactly when the other returns that same string, and is empty exactly when the
// other throws Failure.
void check_endpoint(const std::string& text) {
    const auto form = velmora::platform::aws::endpoint_url_form(text);
    try {
        const std::string normal = velmora::platform::aws::normalise_endpoint_url(text);
        // finding() aborts instead of throwing, so the catch below can't swallow it.
        if (!form || normal != *form) {
            finding("normalise_endpoint_url disagrees with endpoint_url_form");
        }
    } catch (const velmora::Failure& failure) {
        const std::string what = failure.what();
        if (form) {
            finding("normalise_endpoint_url refused an endpoint of the accepted form");
        }
        if (what.size() > 2000 || what.find_first_of("\r\n\x1b") != std::string::npos) {
            finding("a long or multi-line failure text");
        }
    }
    if (!form) {
        return;
    }
    const size_t sep = form->find("://");
    const std::string authority = form->substr(sep + 3);
    if ((form->compare(0, sep, "http") != 0 && form->compare(0, sep, "https") != 0) ||
        authority.empty() || !is_visible_ascii(authority) ||
        authority.find_first_of("/?#@") != std::string::npos) {
        finding("endpoint_url_form accepted " + *form);
    }
    // Optionals are compared, so refusing its own result counts as unstable too.
    if (velmora::platform::aws::endpoint_url_form(*form) != form) {
        finding("endpoint_url_form is not stable on its own result");
    }
}

void check_url(const std::string& text) {
    const auto parts = velmora::platform::aws::parse_http_url(text);
    if (!parts) {
        return;
    }
    const size_t after_scheme = parts->scheme.size() + 3;
    const bool bracketed = text.size() > after_scheme && text[after_scheme] == '[';
    const std::string rebuilt = parts->scheme + "://" +
                                (bracketed ? "[" + parts->host + "]" : parts->host) +
                                (parts->port.empty() ? "" : ":" + parts->port) + parts->rest;
    // Equal sizes are tested first, which also keeps after_scheme within text for compare(). The
    // scheme's own characters are left out of the comparison.
    if (rebuilt.size() != text.size() || text.compare(after_scheme, std::string::npos, rebuilt,
                                                      after_scheme, std::string::npos) != 0) {
        finding("the parts of a URL do not make up the URL");
    }
    // A colon in an unbracketed host would mean that a port was left in it.
    if (parts->host.empty() || !is_visible_ascii(text) ||
        parts->host.find_first_of("/?#@") != std::string::npos ||
        (!bracketed && parts->host.find(':') != std::string::npos) ||
        (!parts->rest.empty() && parts->rest.find_first_of("/?#") != 0)) {
        finding("parse_http_url accepted " + text);
    }
}

// Only acceptance is judged: a refused name is never a finding.
void check_region(const std::string& text) {
    if (velmora::platform::aws::is_region_name(text) &&
        (text.size() > 63 ||
         text.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-") != std::string::npos)) {
        finding("is_region_name accepted " + text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built with an explicit size, so zero bytes in the input reach the parsers.
    const std::string text(reinterpret_cast<const char*>(data), size);
    check_endpoint(text);
    check_url(text);
    check_region(text);
    return 0;
}
