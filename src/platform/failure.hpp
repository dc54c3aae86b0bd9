#pragma once

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora {

// The area a failure comes from. The log shows it by the text failure_kind_text gives.
enum class FailureKind { S3, Http, Archive, FileSystem, Process, Xml, Json, Package, Systemd };

// The texts of the kinds, in the order of their declaration.
constexpr std::string_view FAILURE_KIND_TEXTS[] = {
    "S3", "HTTP", "Archive", "FileSystem", "Process", "XML", "JSON", "Package", "Systemd"};
static_assert(std::size(FAILURE_KIND_TEXTS) == static_cast<size_t>(FailureKind::Systemd) + 1);

constexpr std::string_view failure_kind_text(FailureKind kind) noexcept {
    return FAILURE_KIND_TEXTS[static_cast<size_t>(kind)];
}

// What a platform operation raises when it cannot do its work: the area it comes
// from and a short description that never contains a credential.
class Failure : public std::runtime_error {
  public:
    Failure(FailureKind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    FailureKind kind() const noexcept { return kind_; }

  private:
    FailureKind kind_;
};

// `what` + ": " + the system's text for `err` (only that text when `what` is empty).
inline std::string errno_text(const std::string& what, int err = errno) {
    const std::string reason = std::strerror(err);
    return what.empty() ? reason : what + ": " + reason;
}

// Throws a Failure of `kind` reading errno_text(what, err). Pass errno saved right
// after the failed call when anything that may change it runs in between.
[[noreturn]] inline void throw_errno(FailureKind kind, const std::string& what, int err = errno) {
    throw Failure(kind, errno_text(what, err));
}

}  // namespace velmora
