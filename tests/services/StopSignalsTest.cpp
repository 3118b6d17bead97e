#include "services/StopSignals.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <csignal>
#include <cstdlib>
#include <string>

namespace {

bool readable(int descriptor) {
    pollfd watched = {descriptor, POLLIN, 0};
    return poll(&watched, 1, 0) == 1 && (watched.revents & POLLIN) != 0;
}

struct StopSignal {
    int number;
    const char* name;
};

class StopSignalsTest : public testing::TestWithParam<StopSignal> {};

// Each case runs in a child process, so the handlers stay there. After the
// first signal any of the three ends the process as usual: a stop that hangs
// can still be ended.
TEST_P(StopSignalsTest, TheFirstSignalIsAStopRequestAndASecondOneEndsTheProcess) {
    const int first = GetParam().number;
    const int second = first == SIGTERM ? SIGINT : SIGTERM;
    EXPECT_EXIT(
        {
            if (!platform::StopSignals::install() || platform::StopSignals::received() ||
                readable(platform::StopSignals::descriptor())) {
                std::_Exit(10);
            }
            std::raise(first);
            if (!platform::StopSignals::received() || !readable(platform::StopSignals::descriptor())) {
                std::_Exit(11);
            }
            std::raise(second);
            std::_Exit(12);
        },
        testing::KilledBySignal(second), "");
}

INSTANTIATE_TEST_SUITE_P(EachSignal, StopSignalsTest,
                         testing::Values(StopSignal{SIGTERM, "SIGTERM"}, StopSignal{SIGINT, "SIGINT"},
                                         StopSignal{SIGHUP, "SIGHUP"}),
                         [](const testing::TestParamInfo<StopSignal>& info) { return std::string(info.param.name); });

}  // namespace
