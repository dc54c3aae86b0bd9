#pragma once

#include <lzma.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/gzip_inflate.hpp"

namespace velmora::platform {

// Most memory the xz decoder may take. xz's own presets need at most 65 MiB to
// decode (-9, a 64 MiB dictionary); a stream whose header asks for more is refused
// before the decoder allocates it.
inline constexpr uint64_t XZ_MEMORY_LIMIT = 80ULL << 20;

// The bytes of `source`, decoded with liblzma (limited to XZ_MEMORY_LIMIT) when
// they start as an xz stream, handed on as they are otherwise. Concatenated xz
// streams are read as xz(1) reads them; a damaged or truncated stream, or one
// that needs more memory, fails the read that reaches it.
class XzDecoder {
  public:
    explicit XzDecoder(ByteSource source);
    XzDecoder(const XzDecoder&) = delete;
    XzDecoder& operator=(const XzDecoder&) = delete;
    ~XzDecoder();

    // Up to `size` bytes of the plain stream; 0 at its end, -1 with the reason in `why`.
    ssize_t read(char* buffer, size_t size, std::string& why);

  private:
    enum class Phase { start, passthrough, decoding, end, failed };
    ssize_t fail(const std::string& text, std::string& why);
    [[nodiscard]] bool refill(std::string& why);

    ByteSource source_;
    std::vector<uint8_t> in_;
    bool at_end_ = false;
    Phase phase_ = Phase::start;
    std::string error_;
    lzma_stream stream_ = LZMA_STREAM_INIT;
};

}  // namespace velmora::platform
