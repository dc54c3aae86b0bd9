// Built only with ISA-L (the VELMORA_ISAL build option).
#ifdef VELMORA_ISAL

#include "platform/gzip_inflate.hpp"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <cstring>
#include <utility>

namespace velmora::platform {

void InflateStateDeleter::operator()(inflate_state* state) const {
    delete state;
}

namespace {

// Input is read in blocks as small as the output ones: large enough for few reads.
constexpr size_t IN_BLOCK_SIZE = 64 << 10;
// The fixed part of a gzip header: magic, method, flags, time, extra flags, system.
constexpr size_t FIXED_HEADER = 10;
constexpr unsigned char FLAG_HEADER_CRC = 0x02;
constexpr unsigned char FLAG_EXTRA = 0x04;
constexpr unsigned char FLAG_NAME = 0x08;
constexpr unsigned char FLAG_COMMENT = 0x10;
constexpr unsigned char FLAGS_RESERVED = 0xe0;

// Magic, deflate as method, no reserved flag: what gzip readers take as a header.
bool starts_header(const unsigned char* bytes) {
    return bytes[0] == 0x1f && bytes[1] == 0x8b && bytes[2] == 0x08 &&
           (bytes[3] & FLAGS_RESERVED) == 0;
}

constexpr int END = -1;
constexpr int ERROR = -2;

}  // namespace

GzipInflater::GzipInflater(ByteSource source)
    : source_(std::move(source)), in_(IN_BLOCK_SIZE), state_(new inflate_state) {}

GzipInflater::~GzipInflater() = default;

ssize_t GzipInflater::fail(const std::string& text, std::string& why) {
    phase_ = Phase::failed;
    error_ = text;
    why = text;
    return -1;
}

// Reads the next input block once the current one is used up; false on a failed
// read (`error_` set). At the end of the source `at_end_` is set instead.
bool GzipInflater::refill(std::string& why) {
    if (pos_ < len_ || at_end_) {
        return true;
    }
    const ssize_t n = source_(reinterpret_cast<char*>(in_.data()), in_.size(), why);
    if (n < 0) {
        fail(why, why);
        return false;
    }
    refilled_ = refilled_ || len_ > 0;
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    at_end_ = n == 0;
    return true;
}

int GzipInflater::next_byte(std::string& why) {
    if (!refill(why)) {
        return ERROR;
    }
    return pos_ < len_ ? in_[pos_++] : END;
}

// Reads one member's header: 1 when read, 0 when the bytes here are not a whole
// gzip header (the stream ends before this member), -1 on a failed read or a header
// whose own CRC does not match.
int GzipInflater::read_header(std::string& why) {
    unsigned char fixed[FIXED_HEADER];
    uint32_t crc = 0;
    header_nonzero_ = false;
    const auto take = [&](unsigned char* into) {
        const int c = next_byte(why);
        header_nonzero_ = header_nonzero_ || c > 0;
        if (c >= 0) {
            const unsigned char byte = static_cast<unsigned char>(c);
            crc = crc32_gzip_refl(crc, &byte, 1);
            if (into != nullptr) {
                *into = byte;
            }
        }
        return c;
    };
    for (size_t i = 0; i < FIXED_HEADER; ++i) {
        const int c = take(&fixed[i]);
        if (c < 0) {
            return c == ERROR ? -1 : 0;
        }
        if (i == 3 && !starts_header(fixed)) {
            return 0;
        }
    }
    const unsigned char flags = fixed[3];
    if ((flags & FLAG_EXTRA) != 0) {
        unsigned char size[2];
        if (take(&size[0]) < 0 || take(&size[1]) < 0) {
            return phase_ == Phase::failed ? -1 : 0;
        }
        for (unsigned left = size[0] | (size[1] << 8); left > 0; --left) {
            if (take(nullptr) < 0) {
                return phase_ == Phase::failed ? -1 : 0;
            }
        }
    }
    for (const unsigned char flag : {FLAG_NAME, FLAG_COMMENT}) {
        if ((flags & flag) != 0) {
            int c;
            while ((c = take(nullptr)) > 0) {
            }
            if (c < 0) {
                return phase_ == Phase::failed ? -1 : 0;
            }
        }
    }
    if ((flags & FLAG_HEADER_CRC) != 0) {
        const uint32_t expected = crc & 0xffff;
        const int low = next_byte(why);
        const int high = low < 0 ? low : next_byte(why);
        if (high < 0) {
            return phase_ == Phase::failed ? -1 : 0;
        }
        if (static_cast<uint32_t>(low | (high << 8)) != expected) {
            fail("gzip header checksum mismatch", why);
            return -1;
        }
    }
    return 1;
}

// Inflates the current member into `buffer`; its end (the trailer checked) moves on
// to the next member's header.
ssize_t GzipInflater::inflate_into(char* buffer, size_t size, std::string& why) {
    inflate_state* s = state_.get();
    s->next_out = reinterpret_cast<uint8_t*>(buffer);
    s->avail_out = static_cast<uint32_t>(size);
    for (;;) {
        if (!refill(why)) {
            return -1;
        }
        s->next_in = in_.data() + pos_;
        s->avail_in = static_cast<uint32_t>(len_ - pos_);
        const uint32_t out_before = s->avail_out;
        const uint32_t in_before = s->avail_in;
        const int r = isal_inflate(s);
        pos_ = static_cast<size_t>(s->next_in - in_.data());
        const size_t produced = size - s->avail_out;
        if (r == ISAL_INCORRECT_CHECKSUM) {
            return fail("gzip checksum or length mismatch", why);
        }
        if (r != ISAL_DECOMP_OK) {
            return fail("gzip decompression failed", why);
        }
        if (s->block_state == ISAL_BLOCK_FINISH) {
            phase_ = Phase::header;
            first_member_ = false;
            return static_cast<ssize_t>(produced);
        }
        if (s->avail_out == 0) {
            return static_cast<ssize_t>(produced);
        }
        if (s->avail_in == 0 && at_end_ && s->avail_out == out_before) {
            return fail("truncated gzip input", why);
        }
        if (s->avail_out == out_before && s->avail_in == in_before && in_before > 0) {
            // Neither side moved though both have room: a stream ISA-L cannot go on with.
            return fail("gzip decompression failed", why);
        }
    }
}

ssize_t GzipInflater::read(char* buffer, size_t size, std::string& why) {
    size_t produced = 0;
    while (produced < size) {
        switch (phase_) {
            case Phase::failed:
                why = error_;
                return -1;
            case Phase::start:
                // Decided on the first bytes: gzip, or anything else for others to read.
                while (len_ < 4 && !at_end_) {
                    const ssize_t n =
                        source_(reinterpret_cast<char*>(in_.data()) + len_, in_.size() - len_, why);
                    if (n < 0) {
                        return fail(why, why);
                    }
                    len_ += static_cast<size_t>(n);
                    at_end_ = n == 0;
                }
                phase_ =
                    len_ >= 4 && starts_header(in_.data()) ? Phase::header : Phase::passthrough;
                break;
            case Phase::passthrough: {
                if (pos_ < len_) {
                    const size_t n = std::min(size - produced, len_ - pos_);
                    std::memcpy(buffer + produced, in_.data() + pos_, n);
                    pos_ += n;
                    return static_cast<ssize_t>(produced + n);
                }
                if (produced > 0) {
                    return static_cast<ssize_t>(produced);
                }
                return source_(buffer, size, why);
            }
            case Phase::header: {
                const int r = read_header(why);
                if (r < 0) {
                    return -1;
                }
                if (r == 0) {
                    if (first_member_ && !refilled_) {
                        // A first header cut short: not taken as gzip, as other readers do.
                        pos_ = 0;
                        phase_ = Phase::passthrough;
                    } else if (!first_member_ && !check_zero_tail(why)) {
                        return -1;
                    } else {
                        phase_ = Phase::end;
                    }
                    break;
                }
                isal_inflate_init(state_.get());
                state_->crc_flag = ISAL_GZIP_NO_HDR_VER;
                phase_ = Phase::body;
                break;
            }
            case Phase::body: {
                const ssize_t n = inflate_into(buffer + produced, size - produced, why);
                if (n < 0) {
                    return -1;
                }
                produced += static_cast<size_t>(n);
                break;
            }
            case Phase::end:
                return static_cast<ssize_t>(produced);
        }
    }
    return static_cast<ssize_t>(produced);
}

// What follows the last member may only be zero bytes (padding), as for gzip(1):
// anything else, a gzip header cut short included, fails the stream.
bool GzipInflater::check_zero_tail(std::string& why) {
    bool nonzero = header_nonzero_;
    while (!nonzero) {
        if (!refill(why)) {
            return false;
        }
        if (pos_ >= len_) {
            return true;
        }
        for (; pos_ < len_ && !nonzero; ++pos_) {
            nonzero = in_[pos_] != 0;
        }
    }
    fail("trailing bytes after the last gzip member", why);
    return false;
}

bool GzipInflater::check_rest(std::string& why) {
    if (!inflating()) {
        return phase_ != Phase::failed;
    }
    char sink[64 << 10];
    for (;;) {
        const ssize_t n = read(sink, sizeof sink, why);
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
    }
}

}  // namespace velmora::platform

#endif  // VELMORA_ISAL
