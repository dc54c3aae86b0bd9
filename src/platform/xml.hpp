#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::platform {

// A parsed XML document with namespace-aware lookups. Never expands entities or
// reads external resources.
class XmlDocument;

struct XmlElementRef {
    const void* node = nullptr;  // opaque handle into its XmlDocument
    explicit operator bool() const { return node != nullptr; }
};

// Parses a whole file; throws Failure ("XML") when unreadable or not well-formed.
std::shared_ptr<XmlDocument> load_xml_file(const std::string& path);

XmlElementRef xml_root(const XmlDocument& doc);
std::vector<XmlElementRef> xml_children(XmlElementRef element);
// Local name of the element, and whether it carries no namespace (no prefix and no
// default namespace in scope).
std::string xml_local_name(XmlElementRef element);
bool xml_has_no_namespace(XmlElementRef element);
// Value of the unprefixed attribute `name`, nullopt when absent.
std::optional<std::string> xml_attribute(XmlElementRef element, const std::string& name);
// Character data directly inside the element (text and CDATA), concatenated.
std::string xml_text(XmlElementRef element);

}  // namespace velmora::platform
