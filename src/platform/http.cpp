#include "platform/http.hpp"

#include "platform/failure.hpp"

namespace velmora::platform {
HttpResponse http_get(const std::string&, const HttpGetOptions&) { throw Failure("HTTP", "not implemented"); }
}  // namespace velmora::platform
