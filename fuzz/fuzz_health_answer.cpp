// The first two input bytes choose the HTTP status (0-65535, big-endian), the rest is
// the body. Beyond not crashing, the verdict must keep the classifier's promises.
#include <cstddef>
#include <cstdint>
#include <string>

#include "checks/health.hpp"
#include "fuzz_support.hpp"

namespace {

using velmora::HealthAnswer;
using velmora::fuzz::finding;

// The error text is written into one log line: it must stay short and on one line.
constexpr size_t MAX_ERROR_TEXT = 512;

void check_error_text(const std::string& text) {
    if (text.empty()) {
        finding("an error verdict without a reason");
    }
    if (text.size() > MAX_ERROR_TEXT) {
        finding("error text of " + std::to_string(text.size()) + " bytes");
    }
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20) {
            finding("control character in the error text: " + text);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const long status = long{data[0]} << 8 | long{data[1]};
    const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
    const velmora::HealthVerdict verdict = velmora::classify_health_answer(status, body);
    if (status >= 400 && status <= 599 && verdict.answer != HealthAnswer::not_ok) {
        finding("error status " + std::to_string(status) + " not judged not_ok");
    }
    if (verdict.answer == HealthAnswer::error) {
        check_error_text(verdict.error);
    } else if (!verdict.error.empty()) {
        finding("a reason on a verdict that is not an error");
    }
    return 0;
}
