#include "platform/growing_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::platform {

void GrowingFile::attach(int fd) {
    const std::lock_guard lock(mutex_);
    // A duplicate of our own: the writer closes its descriptor when it is done,
    // possibly while the reader still reads the tail.
    fd_ = Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    size_ = 0;
    changed_.notify_all();
}

void GrowingFile::grew(int64_t size) {
    const std::lock_guard lock(mutex_);
    if (size < size_) {
        restarted_ = true;
    }
    size_ = size;
    changed_.notify_all();
}

void GrowingFile::finish(bool complete) {
    const std::lock_guard lock(mutex_);
    finished_ = true;
    complete_ = complete;
    changed_.notify_all();
}

bool GrowingFile::restarted() const {
    const std::lock_guard lock(mutex_);
    return restarted_;
}

ssize_t GrowingFile::read(void* buffer, size_t size) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return restarted_ || finished_ || size_ > position_; });
    if (restarted_) {
        error_ = "the download started over";
        return -1;
    }
    if (finished_ && !complete_) {
        error_ = "the download failed";
        return -1;
    }
    const int64_t available = size_ - position_;
    if (available <= 0) {
        return 0;  // finished and complete: the end of the file
    }
    const size_t wanted =
        available < static_cast<int64_t>(size) ? static_cast<size_t>(available) : size;
    const int fd = fd_.get();
    const int64_t at = position_;
    // The bytes below size_ are written and stay as they are unless the writer
    // starts over, which the check after the read catches.
    lock.unlock();
    ssize_t n;
    do {
        n = ::pread(fd, buffer, wanted, at);
    } while (n < 0 && errno == EINTR);
    lock.lock();
    if (n < 0) {
        error_ = "cannot read the download";
        return -1;
    }
    if (restarted_) {
        error_ = "the download started over";
        return -1;
    }
    position_ += n;
    return n;
}

}  // namespace velmora::platform
