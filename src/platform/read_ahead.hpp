#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/gzip_inflate.hpp"

namespace velmora::platform {

// Reads a ByteSource in a thread of its own, up to `blocks` blocks of `block_size`
// bytes ahead of the reader, so that producing the bytes (inflating them, say) and
// consuming them run side by side. The source is called from that thread only.
class ReadAhead {
  public:
    ReadAhead(ByteSource source, size_t block_size, size_t blocks);
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    // Stops the thread; a read of the source under way is waited for.
    ~ReadAhead();

    // The next block of the source's bytes: points `data` at it and returns its size,
    // which stays valid until the next call; 0 at the end, or -1 with the reason in
    // `why`. The end or a failure is returned again by every later call.
    ssize_t next(const char*& data, std::string& why);

  private:
    struct Filled {
        size_t block;
        ssize_t size;
        std::string why;
    };
    void produce();

    ByteSource source_;
    size_t block_size_;
    std::vector<std::vector<char>> blocks_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<size_t> free_;
    std::deque<Filled> filled_;
    std::optional<size_t> held_;  // handed to the reader, until its next call
    std::optional<Filled> last_;  // the end or the failure, once reached
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace velmora::platform
