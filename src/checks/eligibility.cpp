#include "checks/eligibility.hpp"

#include <exception>
#include <optional>

#include "core/log.hpp"
#include "platform/fs.hpp"
#include "platform/xml.hpp"

namespace velmora {
namespace {

using platform::XmlElement;

// The host configuration is a few kilobytes. The parsed tree can take some
// eighteen times the file (many empty elements), so the cap bounds the memory a
// damaged or hostile file can cost to about 70 MiB.
constexpr size_t MAX_CONFIG_BYTES = 4 << 20;

// The first direct child of the root that is <section name="general"> without a namespace.
XmlElement find_general_section(XmlElement root) {
    for (XmlElement child = platform::xml_first_child(root); child;
         child = platform::xml_next_sibling(child)) {
        if (platform::xml_is_unqualified(child, "section") &&
            platform::xml_attribute(child, "name") == "general") {
            return child;
        }
    }
    return {};
}

// The text of the <value> of the first entry named "DBServer"; absent when that
// entry has no <value> or there is no such entry.
std::optional<std::string> find_db_server(XmlElement section) {
    for (XmlElement entry = platform::xml_first_child(section); entry;
         entry = platform::xml_next_sibling(entry)) {
        if (platform::xml_attribute(entry, "name") != "DBServer") {
            continue;
        }
        for (XmlElement v = platform::xml_first_child(entry); v;
             v = platform::xml_next_sibling(v)) {
            if (platform::xml_is_unqualified(v, "value")) {
                return platform::xml_text(v);
            }
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

bool system_type_check(const Host& host) {
    const std::string& config_path = host.host_config;
    if (!platform::path_exists(config_path)) {
        log_warning("[System Check] Config file not found: " + config_path);
        return false;
    }
    std::optional<std::string> address;
    try {
        const platform::XmlDocument doc = platform::load_xml_file(config_path, MAX_CONFIG_BYTES);
        const XmlElement section = find_general_section(doc.root());
        if (!section) {
            log_warning("[System Check] No <section name=\"general\"> in quarnConfig.xml");
            return false;
        }
        address = find_db_server(section);
    } catch (const std::exception& e) {
        log_error("[System Check] Error parsing " + config_path + ": " + e.what());
        return false;
    }
    if (address == "127.0.0.1") {
        log_info(
            "[System Check] System type is site-server or standalone (DBServer == 127.0.0.1).");
        return true;
    }
    log_info("[System Check] System type is NOT eligible (DBServer = " + address.value_or("None") +
             ").");
    return false;
}

}  // namespace velmora
