#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velmora::platform::aws {

// Name/value pairs in the order they are sent or signed (HTTP headers, query pairs).
using HeaderList = std::vector<std::pair<std::string, std::string>>;

}  // namespace velmora::platform::aws
