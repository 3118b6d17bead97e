#pragma once

// Hands filled slots from one producer thread to one consumer thread, oldest
// first, through a fixed ring of slots made up front: the slots are reused, so
// the hand-over allocates nothing, and the producer waits while every slot is
// taken, which bounds how far it runs ahead.
//
// The producer takes a free slot, fills it and publishes it; the consumer takes
// the oldest published slot and releases it when done with it. Either side may
// cancel, which wakes both and makes every later take return null.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

template <typename Slot>
class HandOverQueue {
public:
    explicit HandOverQueue(std::vector<Slot> slots) : slots_(std::move(slots)) {}
    HandOverQueue(const HandOverQueue&) = delete;
    HandOverQueue& operator=(const HandOverQueue&) = delete;

    // Producer: a free slot to fill, waiting for one; null once cancelled.
    // The slot stays the producer's until it is published.
    Slot* takeFree() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return cancelled_ || busy_ < slots_.size(); });
        return cancelled_ ? nullptr : &slots_[writeIndex_];
    }

    // Producer: the slot last taken is full.
    void publish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            writeIndex_ = (writeIndex_ + 1) % slots_.size();
            ++busy_;
            ++published_;
        }
        changed_.notify_all();
    }

    // Producer: nothing more will be published; the consumer still gets what was.
    void finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        changed_.notify_all();
    }

    // Consumer: the oldest published slot, waiting for one; null once the
    // producer has finished and every slot has been taken, or once cancelled.
    Slot* takePublished() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return cancelled_ || finished_ || published_ > 0; });
        if (cancelled_ || published_ == 0) {
            return nullptr;
        }
        --published_;
        return &slots_[readIndex_];
    }

    // Consumer: done with the slot last taken; it is free again.
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            readIndex_ = (readIndex_ + 1) % slots_.size();
            --busy_;
        }
        changed_.notify_all();
    }

    // Either side: ends the hand-over; what is still published is dropped.
    void cancel() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            cancelled_ = true;
        }
        changed_.notify_all();
    }

private:
    std::vector<Slot> slots_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Slots in ring order from readIndex_: `busy_` published or being consumed
    // (the first `busy_ - published_` of them taken by the consumer), then the
    // producer's at writeIndex_, then free ones.
    std::size_t readIndex_ = 0;
    std::size_t writeIndex_ = 0;
    std::size_t busy_ = 0;
    std::size_t published_ = 0;
    bool finished_ = false;
    bool cancelled_ = false;
};
