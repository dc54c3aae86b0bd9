#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pugi {
class xml_document;
struct xml_node_struct;
}  // namespace pugi

namespace velmora::platform {

// An element of an XmlDocument; valid while the document lives. Empty when absent.
struct XmlElement {
    pugi::xml_node_struct* node = nullptr;
    explicit operator bool() const { return node != nullptr; }
};

// A whole parsed document. Entity references other than the five predefined ones
// and character references are left as they stand; nothing external is ever read.
class XmlDocument {
  public:
    explicit XmlDocument(std::unique_ptr<pugi::xml_document> doc);
    XmlDocument(XmlDocument&&) noexcept;
    XmlDocument& operator=(XmlDocument&&) noexcept;
    ~XmlDocument();
    XmlElement root() const;

  private:
    std::unique_ptr<pugi::xml_document> doc_;
};

// Parses the regular file at `path`. Throws Failure ("XML"), with a text that leaves
// the path to the caller, when the file cannot be read, is larger than `max_bytes`,
// or is not a well-formed document with one root element.
XmlDocument load_xml_file(const std::string& path, size_t max_bytes);

// Element children in document order.
XmlElement xml_first_child(XmlElement element);
XmlElement xml_next_sibling(XmlElement element);

// True when the element's name is `local_name` with no prefix and no default
// namespace (xmlns="...") in scope on it or an ancestor.
[[nodiscard]] bool xml_is_unqualified(XmlElement element, std::string_view local_name);

// The unprefixed attribute `name`, nullopt when absent. Throws Failure ("XML") when
// the element repeats it.
std::optional<std::string> xml_attribute(XmlElement element, std::string_view name);

// Character data directly inside the element (text and CDATA), concatenated.
std::string xml_text(XmlElement element);

}  // namespace velmora::platform
