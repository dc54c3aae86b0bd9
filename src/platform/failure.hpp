#pragma once

#include <cerrno>
#include <cstring>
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

// Throws a Failure of `kind` reading `what` + ": " + the system's text for `err`
// (only that text when `what` is empty). Pass errno saved right after the failed
// call when anything that may change it runs in between.
[[noreturn]] inline void throw_errno(std::string kind, const std::string& what, int err = errno) {
    const std::string reason = std::strerror(err);
    throw Failure(std::move(kind), what.empty() ? reason : what + ": " + reason);
}

}  // namespace velmora
