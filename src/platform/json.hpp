#pragma once

#include <optional>
#include <string>

namespace velmora::platform {

// Parses `text` as one JSON value that must be an object and returns its member
// `member` when that is a string, nullopt when it is missing or not a string.
// Throws Failure ("JSON") when the text is not JSON or the value is not an object.
std::optional<std::string> json_object_string_member(const std::string& text,
                                                     const std::string& member);

}  // namespace velmora::platform
