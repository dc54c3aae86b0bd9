/*
 * A producer thread fills blocks from the source while the reader takes them in order. Block
 * indices circulate: free list, filled queue, the reader's hold, then the free list again. One
 * mutex guards these lists and the stop flag, and one condition variable wakes both sides; the
 * bytes of a block are touched outside the lock by whichever side has its index.
 */
#include "platform/read_ahead.hpp"

#include <exception>
#include <utility>

namespace velmora::platform {

ReadAhead::ReadAhead(ByteSource source, size_t block_size, size_t blocks)
    : source_(std::move(source)), block_size_(block_size), blocks_(blocks) {
    for (size_t i = 0; i < blocks; ++i) {
        blocks_[i].resize(block_size);
        free_.push_back(blocks - 1 - i);
    }
    // Started last, because the thread uses the blocks and the free list at once.
    thread_ = std::thread([this] { produce(); });
}

ReadAhead::~ReadAhead() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void ReadAhead::produce() {
    for (;;) {
        size_t block = 0;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return stopping_ || !free_.empty(); });
            if (stopping_) {
                return;
            }
            block = free_.back();
            free_.pop_back();
        }
        Filled filled{block, -1, {}};
        try {
            filled.size = source_(blocks_[block].data(), block_size_, filled.why);
        } catch (const std::exception& failure) {
            // An exception leaving the thread would end the process, so it travels to the reader
            // as a failed block.
            filled = {block, -1, failure.what()};
        }
        const bool last = filled.size <= 0;
        {
            const std::lock_guard lock(mutex_);
            filled_.push_back(std::move(filled));
        }
        changed_.notify_all();
        if (last) {
            return;
        }
    }
}

ssize_t ReadAhead::next(const char*& data, std::string& why) {
    std::unique_lock lock(mutex_);
    // Give the previous block back before waiting: with a single block, the producer would
    // otherwise wait for it forever.
    if (held_) {
        free_.push_back(*held_);
        held_.reset();
        changed_.notify_all();
    }
    if (!last_) {
        changed_.wait(lock, [this] { return !filled_.empty(); });
        Filled filled = std::move(filled_.front());
        filled_.pop_front();
        if (filled.size > 0) {
            held_ = filled.block;
            data = blocks_[filled.block].data();
            return filled.size;
        }
        last_ = std::move(filled);
    }
    data = nullptr;
    why = last_->why;
    return last_->size;
}

}  // namespace velmora::platform
