#include "platform/xml.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <pugixml.hpp>

#include "platform/failure.hpp"
#include "platform/fs.hpp"

namespace velmora::platform {
namespace {

pugi::xml_node as_node(XmlElement element) {
    return pugi::xml_node(element.node);
}
XmlElement as_element(pugi::xml_node node) {
    return XmlElement{node.internal_object()};
}

// Reads at most max_bytes + 1 bytes of a regular file. O_NONBLOCK keeps a FIFO
// planted at the path from blocking the open; it is refused right after.
std::string read_bounded(const std::string& path, size_t max_bytes) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        throw_errno(FailureKind::Xml, "");
    }
    if (!S_ISREG(st.st_mode)) {
        throw Failure(FailureKind::Xml, "not a regular file");
    }
    std::string data;
    char chunk[65536];
    while (data.size() <= max_bytes) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw_errno(FailureKind::Xml, "");
        }
        if (n == 0) {
            return data;
        }
        data.append(chunk, static_cast<size_t>(n));
    }
    throw Failure(FailureKind::Xml,
                  "file too large (more than " + std::to_string(max_bytes) + " bytes)");
}

std::string position(const std::string& data, ptrdiff_t offset) {
    const auto end = data.begin() + std::clamp<ptrdiff_t>(offset, 0, ptrdiff_t(data.size()));
    const auto line = std::count(data.begin(), end, '\n') + 1;
    const auto line_start = std::find(std::make_reverse_iterator(end), data.rend(), '\n').base();
    return "line " + std::to_string(line) + ", column " + std::to_string(end - line_start + 1);
}

bool is_blank(const char* text) {
    return std::string_view(text).find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// pugixml accepts several top-level elements and text beside them; a
// well-formed document has one root element and only markup around it.
void require_single_root(const pugi::xml_document& doc) {
    int roots = 0;
    for (pugi::xml_node child = doc.first_child(); child; child = child.next_sibling()) {
        roots += child.type() == pugi::node_element ? 1 : 0;
        if (child.type() == pugi::node_cdata ||
            (child.type() == pugi::node_pcdata && !is_blank(child.value()))) {
            throw Failure(FailureKind::Xml, "text outside the root element");
        }
    }
    if (roots != 1) {
        throw Failure(FailureKind::Xml,
                      roots == 0 ? "no root element" : "more than one root element");
    }
}

}  // namespace

XmlDocument::XmlDocument(std::unique_ptr<pugi::xml_document> doc) : doc_(std::move(doc)) {}
XmlDocument::XmlDocument(XmlDocument&&) noexcept = default;
XmlDocument& XmlDocument::operator=(XmlDocument&&) noexcept = default;
XmlDocument::~XmlDocument() = default;

XmlElement XmlDocument::root() const {
    return as_element(doc_->document_element());
}

XmlDocument load_xml_file(const std::string& path, size_t max_bytes) {
    const std::string data = read_bounded(path, max_bytes);
    auto doc = std::make_unique<pugi::xml_document>();
    // Without parse_doctype the DTD is skipped, so no entity is ever declared or
    // expanded; parse_ws_pcdata keeps text that is only white space; parse_fragment
    // keeps text outside the root, which would otherwise vanish unnoticed.
    const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_fragment;
    const pugi::xml_parse_result result =
        doc->load_buffer(data.data(), data.size(), options, pugi::encoding_auto);
    if (!result) {
        throw Failure(FailureKind::Xml,
                      std::string(result.description()) + " at " + position(data, result.offset));
    }
    require_single_root(*doc);
    return XmlDocument(std::move(doc));
}

XmlElement xml_first_child(XmlElement element) {
    pugi::xml_node child = as_node(element).first_child();
    while (child && child.type() != pugi::node_element) {
        child = child.next_sibling();
    }
    return as_element(child);
}

XmlElement xml_next_sibling(XmlElement element) {
    pugi::xml_node next = as_node(element).next_sibling();
    while (next && next.type() != pugi::node_element) {
        next = next.next_sibling();
    }
    return as_element(next);
}

bool xml_is_unqualified(XmlElement element, std::string_view local_name) {
    const pugi::xml_node node = as_node(element);
    if (node.name() != local_name) {
        return false;
    }
    // The nearest xmlns="..." on the element or an ancestor decides; xmlns="" undoes one.
    for (pugi::xml_node n = node; n.type() == pugi::node_element; n = n.parent()) {
        if (const pugi::xml_attribute declared = n.attribute("xmlns")) {
            return declared.value()[0] == '\0';
        }
    }
    return true;
}

std::optional<std::string> xml_attribute(XmlElement element, std::string_view name) {
    // pugixml keeps attribute names as written, so "p:name" never matches "name".
    // It also lets an attribute repeat, which a well-formed document never does.
    std::optional<std::string> value;
    for (pugi::xml_attribute a = as_node(element).first_attribute(); a; a = a.next_attribute()) {
        if (a.name() == name) {
            if (value) {
                throw Failure(FailureKind::Xml, "attribute " + std::string(name) +
                                                    " repeated in element " +
                                                    as_node(element).name());
            }
            value = a.value();
        }
    }
    return value;
}

std::string xml_text(XmlElement element) {
    std::string text;
    for (pugi::xml_node child = as_node(element).first_child(); child;
         child = child.next_sibling()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            text += child.value();
        }
    }
    return text;
}

}  // namespace velmora::platform
