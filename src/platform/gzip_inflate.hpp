#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct inflate_state;

namespace velmora::platform {

// Fills up to `size` bytes of `buffer` with a stream's next bytes; returns their
// count, 0 at the end, or -1 with the reason in `why`.
using ByteSource = std::function<ssize_t(char* buffer, size_t size, std::string& why)>;

struct InflateStateDeleter {
    void operator()(inflate_state* state) const;
};
// Owner of ISA-L's inflate state (its window and decoding tables).
using InflateState = std::unique_ptr<inflate_state, InflateStateDeleter>;

// The bytes of `source`, inflated with ISA-L when they start as a gzip stream and
// handed on as they are otherwise. A gzip stream is read as gzip(1) reads it: one or
// more members, each with its CRC-32 and length checked; what follows the last
// member must be zero bytes: anything else (a gzip header cut short included) fails
// the stream, as gzip(1) fails it. A damaged or truncated stream fails the read that
// reaches the damage.
class GzipInflater {
  public:
    explicit GzipInflater(ByteSource source);
    GzipInflater(const GzipInflater&) = delete;
    GzipInflater& operator=(const GzipInflater&) = delete;
    ~GzipInflater();

    // Up to `size` bytes of the plain stream; 0 at its end, -1 with the reason in
    // `why`. Once -1 was returned, every later call returns it again.
    ssize_t read(char* buffer, size_t size, std::string& why);
    // Reads and checks the rest of a gzip stream, which the reader of the plain
    // stream may not have needed (the tail of the last member, further members);
    // false with the reason in `why` when it is damaged. A stream that was not gzip
    // is left as it is.
    [[nodiscard]] bool check_rest(std::string& why);
    // False until the start was read; then whether the stream is gzip.
    bool inflating() const { return phase_ != Phase::start && phase_ != Phase::passthrough; }

  private:
    enum class Phase { start, passthrough, header, body, end, failed };
    ssize_t fail(const std::string& text, std::string& why);
    [[nodiscard]] bool refill(std::string& why);
    int next_byte(std::string& why);
    int read_header(std::string& why);
    [[nodiscard]] bool check_zero_tail(std::string& why);
    ssize_t inflate_into(char* buffer, size_t size, std::string& why);

    ByteSource source_;
    std::vector<unsigned char> in_;
    size_t pos_ = 0;
    size_t len_ = 0;
    bool at_end_ = false;
    bool first_member_ = true;
    bool refilled_ = false;
    bool header_nonzero_ = false;  // read_header took a byte other than zero
    Phase phase_ = Phase::start;
    std::string error_;
    InflateState state_;
};

}  // namespace velmora::platform
