/*
 * Checks HandOverQueue, a fixed ring of slots passed between one producer and one consumer. The
 * producer takes a free slot, fills it and publishes it; the consumer takes the oldest published
 * slot, reads it and releases it back for reuse. finish lets the consumer drain what was published
 * before it gets null, while cancel returns null to both sides and drops unread slots.
 */
#include "pipeline/HandOverQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

// Pushes 200 values through rings of 1, 2 and 5 slots. The consumer counts a slot before releasing
// it, and the producer can only reuse a released slot, so published minus consumed never exceeds
// the ring size: with one slot it stays at 1.
TEST(HandOverQueueTest, EverySlotArrivesInOrderAndTheProducerStaysWithinTheRing) {
    constexpr int kCount = 200;
    for (const std::size_t ringSize : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
        SCOPED_TRACE(ringSize);
        HandOverQueue<int> queue(std::vector<int>(ringSize, -1));
        std::atomic<int> published{0};
        std::atomic<int> consumed{0};
        std::atomic<int> furthestAhead{0};
        std::thread producer([&] {
            for (int value = 0; value < kCount; ++value) {
                int* slot = queue.takeFree();
                ASSERT_NE(slot, nullptr);
                *slot = value;
                const int ahead = published.fetch_add(1) + 1 - consumed.load();
                // Only the producer thread writes furthestAhead, so this load followed by a store
                // keeps the maximum.
                furthestAhead.store(std::max(furthestAhead.load(), ahead));
                queue.publish();
            }
            queue.finish();
        });
        std::vector<int> received;
        while (const int* slot = queue.takePublished()) {
            received.push_back(*slot);
            consumed.fetch_add(1);
            queue.release();
        }
        producer.join();
        ASSERT_EQ(received.size(), static_cast<std::size_t>(kCount));
        for (int value = 0; value < kCount; ++value) {
            EXPECT_EQ(received[static_cast<std::size_t>(value)], value) << "position " << value;
        }
        EXPECT_LE(furthestAhead.load(), static_cast<int>(ringSize));
    }
}

TEST(HandOverQueueTest, FinishHandsOverWhatWasPublishedThenEnds) {
    HandOverQueue<int> queue(std::vector<int>(3, 0));
    for (int value : {7, 8}) {
        *queue.takeFree() = value;
        queue.publish();
    }
    queue.finish();
    const int* first = queue.takePublished();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(*first, 7);
    queue.release();
    const int* second = queue.takePublished();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(*second, 8);
    queue.release();
    EXPECT_EQ(queue.takePublished(), nullptr);
}

// The cancelling thread may run before or during the wait; either way the waiting call returns
// null, and after a cancel both takeFree and takePublished keep returning null.
TEST(HandOverQueueTest, CancelWakesAWaitingSideAndDropsWhatIsPublished) {
    {
        SCOPED_TRACE("producer waiting on a full ring");
        HandOverQueue<int> queue(std::vector<int>(1, 0));
        *queue.takeFree() = 1;
        queue.publish();
        std::thread consumer([&] { queue.cancel(); });
        EXPECT_EQ(queue.takeFree(), nullptr);
        consumer.join();
        EXPECT_EQ(queue.takePublished(), nullptr) << "the published slot is dropped";
    }
    {
        SCOPED_TRACE("consumer waiting on an empty ring");
        HandOverQueue<int> queue(std::vector<int>(2, 0));
        std::thread producer([&] { queue.cancel(); });
        EXPECT_EQ(queue.takePublished(), nullptr);
        producer.join();
        EXPECT_EQ(queue.takeFree(), nullptr);
    }
}

}  // namespace
