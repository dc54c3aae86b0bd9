#pragma once

#include <stdexcept>
#include <string>

namespace velmora {

// What a platform operation raises when it cannot do its work. `kind` names the
// area ("S3", "HTTP", "Archive", "FileSystem", "Process", "XML", ...); what() is
// a short description that never contains a credential.
class Failure : public std::runtime_error {
  public:
    Failure(std::string kind, const std::string& text)
        : std::runtime_error(text), kind_(std::move(kind)) {}
    const std::string& kind() const noexcept { return kind_; }

  private:
    std::string kind_;
};

}  // namespace velmora
