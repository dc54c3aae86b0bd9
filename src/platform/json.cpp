#include "platform/json.hpp"

#include <nlohmann/json.hpp>

#include "platform/failure.hpp"
#include "platform/outside_text.hpp"

namespace velmora::platform {
namespace {

using Json = nlohmann::json;

// Walks the text as parse events without building a tree: only the top-level
// value's type and one member's value are kept, so a deeply nested or large
// text costs neither memory nor stack beyond the parser's own bit per level.
class MemberFinder final : public nlohmann::json_sax<Json> {
  public:
    explicit MemberFinder(const std::string& member) : member_(member) {}

    bool null() override { return value(nullptr, "null"); }
    bool boolean(bool) override { return value(nullptr, "boolean"); }
    bool number_integer(number_integer_t) override { return value(nullptr, "number"); }
    bool number_unsigned(number_unsigned_t) override { return value(nullptr, "number"); }
    bool number_float(number_float_t, const string_t&) override { return value(nullptr, "number"); }
    bool string(string_t& text) override { return value(&text, "string"); }
    bool binary(binary_t&) override { return value(nullptr, "binary"); }
    bool start_object(std::size_t) override { return open("object"); }
    bool start_array(std::size_t) override { return open("array"); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        at_member_ = depth_ == 1 && name == member_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        error_ = e.what();
        return false;
    }

    const std::string& error() const { return error_; }
    const char* top_type() const { return top_type_; }
    // A repeated member counts with its last value, as when the text is read into a tree.
    const std::optional<std::string>& found() const { return found_; }

  private:
    bool open(const char* type) {
        value(nullptr, type);
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    bool value(const std::string* text, const char* type) {
        if (depth_ == 0) {
            top_type_ = type;
        } else if (at_member_) {
            found_ = text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
        }
        at_member_ = false;
        return true;
    }

    const std::string& member_;
    size_t depth_ = 0;
    bool at_member_ = false;
    const char* top_type_ = "";
    std::optional<std::string> found_;
    std::string error_;
};

// Parser messages quote the offending token, which may be as long as the text
// and hold any byte; "[json.exception.parse_error.101] parse error at ..." loses its id.
std::string shortened(std::string what) {
    const auto close = what.find("] ");
    if (what.rfind("[json.exception.", 0) == 0 && close != std::string::npos) {
        what.erase(0, close + 2);
    }
    return outside_text(what, 200);
}

}  // namespace

std::optional<std::string> json_object_string_member(const std::string& text,
                                                     const std::string& member) {
    MemberFinder finder(member);
    bool parsed = false;
    try {
        parsed = Json::sax_parse(text, &finder, Json::input_format_t::json, true);
    } catch (const Json::exception& e) {
        throw Failure(FailureKind::Json, "invalid JSON: " + shortened(e.what()));
    }
    if (!parsed) {
        throw Failure(FailureKind::Json, "invalid JSON: " + shortened(finder.error()));
    }
    if (std::string_view(finder.top_type()) != "object") {
        throw Failure(FailureKind::Json,
                      std::string("JSON value is not an object but ") + finder.top_type());
    }
    return finder.found();
}

}  // namespace velmora::platform
