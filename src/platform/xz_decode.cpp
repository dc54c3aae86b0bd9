/*
 * Hands out a byte source as plain bytes, decoding it only when it opens with the xz magic. The
 * first read gathers six bytes or reaches the end, then settles on decoding or passthrough for the
 * rest. Both paths take their unread input from in_, through the pointers in stream_, so the
 * probed bytes are not lost. A decoding error sets a failed phase, which later reads report again.
 */
#include "platform/xz_decode.hpp"

#include <cstring>

namespace velmora::platform {
namespace {

constexpr size_t INPUT_BLOCK = 64 << 10;
constexpr uint8_t XZ_MAGIC[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};

std::string lzma_text(lzma_ret ret) {
    switch (ret) {
        case LZMA_MEMLIMIT_ERROR:
            return "the xz stream needs more than " + std::to_string(XZ_MEMORY_LIMIT >> 20) +
                   " MiB of memory to decode";
        case LZMA_MEM_ERROR:
            return "out of memory decoding the xz stream";
        case LZMA_FORMAT_ERROR:
            return "not an xz stream";
        case LZMA_OPTIONS_ERROR:
            return "unsupported xz options";
        case LZMA_DATA_ERROR:
            return "damaged xz data";
        case LZMA_BUF_ERROR:
            return "truncated xz stream";
        default:
            return "xz decoder error " + std::to_string(static_cast<int>(ret));
    }
}

}  // namespace

XzDecoder::XzDecoder(ByteSource source) : source_(std::move(source)) {}

XzDecoder::~XzDecoder() {
    // Needs no phase check: lzma_end accepts a stream still at LZMA_STREAM_INIT, as in
    // passthrough.
    lzma_end(&stream_);
}

ssize_t XzDecoder::fail(const std::string& text, std::string& why) {
    // The text is kept so that a later read reports the same error without running the decoder
    // again.
    phase_ = Phase::failed;
    error_ = text;
    why = text;
    return -1;
}

// Appends the source's next bytes to the unread input; false on a read failure.
bool XzDecoder::refill(std::string& why) {
    // Unread bytes move to the front of a new buffer: with 4 kept and 10 read, avail_in becomes
    // 14. in_ is replaced only after a good read, since next_in points into it.
    const size_t kept = stream_.avail_in;
    std::vector<uint8_t> next(kept + INPUT_BLOCK);
    if (kept > 0) {
        std::memcpy(next.data(), stream_.next_in, kept);
    }
    const ssize_t n = source_(reinterpret_cast<char*>(next.data() + kept), INPUT_BLOCK, why);
    if (n < 0) {
        return false;
    }
    at_end_ = n == 0;
    next.resize(kept + static_cast<size_t>(n));
    in_ = std::move(next);
    stream_.next_in = in_.data();
    stream_.avail_in = in_.size();
    return true;
}

ssize_t XzDecoder::read(char* buffer, size_t size, std::string& why) {
    if (phase_ == Phase::failed) {
        why = error_;
        return -1;
    }
    if (phase_ == Phase::start) {
        // The first bytes tell an xz stream; a shorter source is no xz stream.
        while (stream_.avail_in < sizeof XZ_MAGIC && !at_end_) {
            if (!refill(why)) {
                return fail(why, why);
            }
        }
        const bool xz = stream_.avail_in >= sizeof XZ_MAGIC &&
                        std::memcmp(stream_.next_in, XZ_MAGIC, sizeof XZ_MAGIC) == 0;
        if (!xz) {
            phase_ = Phase::passthrough;
        } else {
            const lzma_ret ret = lzma_stream_decoder(&stream_, XZ_MEMORY_LIMIT, LZMA_CONCATENATED);
            if (ret != LZMA_OK) {
                return fail(lzma_text(ret), why);
            }
            phase_ = Phase::decoding;
        }
    }
    if (phase_ == Phase::passthrough) {
        // The probed bytes go out first; the source is read directly only once they are used up.
        if (stream_.avail_in > 0) {
            const size_t n = size < stream_.avail_in ? size : stream_.avail_in;
            std::memcpy(buffer, stream_.next_in, n);
            stream_.next_in += n;
            stream_.avail_in -= n;
            return static_cast<ssize_t>(n);
        }
        return source_(buffer, size, why);
    }
    if (phase_ == Phase::end || size == 0) {
        return 0;
    }
    stream_.next_out = reinterpret_cast<uint8_t*>(buffer);
    stream_.avail_out = size;
    // A pass may consume input yet give no output, and returning 0 then would look like the end.
    while (stream_.avail_out == size) {
        if (stream_.avail_in == 0 && !at_end_ && !refill(why)) {
            return fail(why, why);
        }
        // With LZMA_CONCATENATED the decoder reports LZMA_STREAM_END only under LZMA_FINISH, as
        // another stream could follow; input that stops midway ends in LZMA_BUF_ERROR.
        const lzma_ret ret = lzma_code(&stream_, at_end_ ? LZMA_FINISH : LZMA_RUN);
        if (ret == LZMA_STREAM_END) {
            phase_ = Phase::end;
            break;
        }
        if (ret != LZMA_OK) {
            return fail(lzma_text(ret), why);
        }
    }
    return static_cast<ssize_t>(size - stream_.avail_out);
}

}  // namespace velmora::platform
