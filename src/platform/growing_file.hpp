#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/fs.hpp"

namespace velmora::platform {

// A file that one thread writes from its start while another reads it in order:
// the writer reports each size it reaches, the reader waits for bytes it lacks.
// A size smaller than one reported before means the writer started over; the
// reader then fails, and restarted() tells the owner that what it read is stale.
class GrowingFile {
  public:
    // Writer side. attach() hands over the file (duplicated here) before any data.
    void attach(int fd);
    void grew(int64_t size);
    // Owner side: the writer is done (complete: all bytes are in), or gave up.
    void finish(bool complete);

    // Reader side: up to `size` bytes at the reader's position; 0 at the end, -1
    // when the writer gave up or started over (error_text() says why).
    ssize_t read(void* buffer, size_t size);
    const char* error_text() const { return error_; }
    [[nodiscard]] bool restarted() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Fd fd_;
    int64_t size_ = 0;
    int64_t position_ = 0;
    bool finished_ = false;
    bool complete_ = false;
    bool restarted_ = false;
    const char* error_ = "";
};

}  // namespace velmora::platform
