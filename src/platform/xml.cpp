#include "platform/xml.hpp"

#include "platform/failure.hpp"

namespace velmora::platform {
std::shared_ptr<XmlDocument> load_xml_file(const std::string&) { throw Failure("XML", "not implemented"); }
}  // namespace velmora::platform
