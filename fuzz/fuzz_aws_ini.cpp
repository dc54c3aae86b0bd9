// The shared AWS config / credentials file parser on any text. Beyond not crashing
// (and, with libFuzzer's time and memory limits, not blowing up), the parse must
// keep its promises about keys, values and failure texts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "platform/aws/aws_ini.hpp"
#include "platform/failure.hpp"

namespace {

using velmora::Failure;
using velmora::fuzz::finding;

// A failure text goes into one log line: short, and on that one line.
void check_failure_text(const std::string& text) {
    if (text.size() > 512) {
        finding("failure text of " + std::to_string(text.size()) + " bytes");
    }
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            finding("control character in the failure text: " + text);
        }
    }
}

void check_section(const velmora::platform::aws::IniSection& keys) {
    for (const auto& [key, value] : keys) {
        if (key.empty() || key.find_first_of(" \t") == 0 ||
            key.find_last_of(" \t") == key.size() - 1) {
            finding("an empty or untrimmed key");
        }
        for (const char c : key) {
            if (c >= 'A' && c <= 'Z') {
                finding("a key that is not lower-case");
            }
        }
        if (!value.empty() && value.back() == '\n') {
            finding("a value that ends in a line break");
        }
        if (!value.empty() && value.front() == '\n') {
            try {
                velmora::platform::aws::parse_nested_section(value);
            } catch (const Failure& failure) {
                check_failure_text(failure.what());
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    velmora::platform::aws::IniFile file;
    try {
        file = velmora::platform::aws::parse_aws_ini(text, "/root/.aws/config");
    } catch (const Failure& failure) {
        check_failure_text(failure.what());
        return 0;
    }
    if (file.sections.count("DEFAULT") != 0) {
        finding("the DEFAULT section is kept as a section");
    }
    check_section(file.defaults);
    for (const auto& [title, keys] : file.sections) {
        check_section(keys);
        try {
            velmora::platform::aws::split_shell_words(title);
        } catch (const Failure& failure) {
            check_failure_text(failure.what());
        }
    }
    return 0;
}
