// The first failure of a conversion is the one its end judges, whichever of
// the conversion's threads met it: what fails after it (a stop after a
// refused write, reading after a full disk) is only its consequence.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "TransFormatModelTestAccess.h"

namespace {

using FirstFailure = TransFormatModelTestAccess::FirstFailure;

TEST(FirstFailureTest, TheFirstCodeStaysWhateverFollows) {
    const struct {
        const char* name;
        std::vector<int> reports;
        int code;  // 0: none
    } cases[] = {
        {"nothing failed", {}, 0},
        {"a refused write, then a stop", {AVERROR(EINVAL), AVERROR_EXIT}, AVERROR(EINVAL)},
        {"a stop, then a full disk, then a read error", {AVERROR_EXIT, AVERROR(EFBIG), AVERROR(EIO)}, AVERROR_EXIT},
        // 0 means none: a failure without an error code still fails, and still comes first.
        {"a failure without a code, then a refused write", {0, AVERROR(EINVAL)}, AVERROR_UNKNOWN},
        {"a positive code", {1}, AVERROR_UNKNOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FirstFailure failure;
        for (const int code : c.reports) {
            failure.report(code);
        }
        EXPECT_EQ(failure.happened(), c.code != 0);
        EXPECT_EQ(failure.code(), c.code);
    }
}

// The reading, picture and encoder threads may fail at once: one of them wins,
// and what comes after changes nothing.
TEST(FirstFailureTest, ThreadsFailingAtOnceLeaveOneOfTheirCodes) {
    FirstFailure failure;
    std::atomic<bool> go{false};
    std::vector<int> codes;
    std::vector<std::thread> threads;
    for (int k = 1; k <= 8; ++k) {
        codes.push_back(-k);
        threads.emplace_back([&failure, &go, k] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            failure.report(-k);
        });
    }
    go.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }
    const int winner = failure.code();
    EXPECT_NE(std::find(codes.begin(), codes.end(), winner), codes.end()) << winner;
    failure.report(AVERROR_EXIT);
    EXPECT_EQ(failure.code(), winner);
}

}  // namespace
