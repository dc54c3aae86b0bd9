#include "platform/json.hpp"

#include <nlohmann/json.hpp>

#include "platform/failure.hpp"

namespace velmora::platform {
namespace {

// Parser messages quote the offending token, which may be as long as the body.
std::string shortened(std::string text) {
    constexpr size_t LIMIT = 200;
    if (text.size() > LIMIT) {
        text.resize(LIMIT);
        text += "...";
    }
    return text;
}

// "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
std::string without_exception_id(const std::string& what) {
    const auto close = what.find("] ");
    return what.rfind("[json.exception.", 0) == 0 && close != std::string::npos
               ? what.substr(close + 2)
               : what;
}

}  // namespace

std::optional<std::string> json_object_string_member(const std::string& text,
                                                     const std::string& member) {
    // The parser keeps its nesting on the heap and the value is destroyed without
    // recursion, so deep nesting costs memory bounded by the text, not stack.
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw Failure("JSON", "invalid JSON: " + shortened(without_exception_id(e.what())));
    }
    if (!value.is_object()) {
        throw Failure("JSON", std::string("JSON value is not an object but ") + value.type_name());
    }
    const auto found = value.find(member);
    if (found == value.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

}  // namespace velmora::platform
