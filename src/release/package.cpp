#include "release/package.hpp"

#include "platform/failure.hpp"

namespace velmora {
void download_and_unpack_tarball(const std::string&, const std::string&, const std::string&,
                                 const std::string&) {
    throw Failure("S3", "not implemented");
}
}  // namespace velmora
