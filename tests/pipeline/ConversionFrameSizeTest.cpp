// Whole conversions of frame sizes whose RGB24 rows libswscale's vector code
// writes past: it writes each row in steps of 16 pixels, so widths 8 to 14
// beyond a multiple of 16, and frames narrower than one step, get more bytes
// than they have. Each conversion runs in a child process under glibc's
// checking allocator, which keeps a check byte right after every block and
// aborts at free() when it has changed: it sees writes made by assembly, which
// AddressSanitizer does not.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "ConversionFixtures.h"
#include "ConversionRun.h"
#include "TestSupport.h"

namespace {

using namespace conversion_test;
using pipeline_test::TempDir;

constexpr const char* kUnderHeapCheck = "FISHEYE_TEST_UNDER_HEAP_CHECK";

bool underHeapCheck() { return std::getenv(kUnderHeapCheck) != nullptr; }

// The sanitizers bring allocators of their own, which the checking one cannot replace.
#if defined(FISHEYE_SANITIZED)
constexpr bool kHeapCheckAvailable = false;
#else
constexpr bool kHeapCheckAvailable = true;
#endif

// The current test again, alone, in a child process under the checking allocator.
CommandResult runAgainUnderHeapCheck() {
    const testing::TestInfo& test = *testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(test.test_suite_name()) + "." + test.name();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    return runCommand(std::string(kUnderHeapCheck) +
                      "=1 LD_PRELOAD=libc_malloc_debug.so.0 GLIBC_TUNABLES=glibc.malloc.check=3 " + quoted(self) +
                      " --gtest_filter=" + quoted(filter) + " 2>&1");
}

struct FrameSize {
    const char* name;
    int width;
    int height;
};
void PrintTo(const FrameSize& size, std::ostream* os) { *os << size.name; }

class ConversionFrameSizeTest : public testing::TestWithParam<FrameSize> {};

TEST_P(ConversionFrameSizeTest, BothProjectionsConvertWithTheirBuffersIntact) {
    if (kHeapCheckAvailable && !underHeapCheck()) {
        const CommandResult child = runAgainUnderHeapCheck();
        EXPECT_TRUE(child.succeeded) << child.output;
        return;
    }
    const FrameSize& size = GetParam();
    const std::string dimensions = std::to_string(size.width) + "x" + std::to_string(size.height);
    const std::string clip = makeClip("frame-size-" + dimensions + ".mp4",
                                      "-f lavfi -i testsrc2=size=" + dimensions + ":rate=25:duration=0.2 " + kX264);
    ASSERT_FALSE(clip.empty());
    const int pictures = referenceFrameCount(clip);
    ASSERT_GT(pictures, 0);
    const int shorterSide = std::min(size.width, size.height);
    for (const double mode : {kSphere, kCylinder}) {
        SCOPED_TRACE(mode == kSphere ? "sphere" : "cylinder");
        TempDir folder(std::string("conversion_frame_size_") + size.name);
        const Outcome outcome = convert(clip, mode, folder);
        ASSERT_EQ(outcome.recorder->ends(), std::vector<bool>{true}) << outcome.logged;
        const std::vector<Fields> streams = probeStreams(outcome.output);
        ASSERT_EQ(streams.size(), 1u);
        EXPECT_EQ(number(streams[0], "width"), shorterSide / 2 * 2);
        EXPECT_EQ(referenceFrameCount(outcome.output), pictures);
    }
}

INSTANTIATE_TEST_SUITE_P(
    WidthsThatAreNoMultipleOfTheStep, ConversionFrameSizeTest,
    testing::Values(FrameSize{"Tiny4x4", 4, 4}, FrameSize{"Tiny14x10", 14, 10}, FrameSize{"Width200", 200, 200},
                    FrameSize{"Width202", 202, 150}, FrameSize{"Width204", 204, 120},
                    FrameSize{"Width206", 206, 206}, FrameSize{"Square1080", 1080, 1080},
                    FrameSize{"Portrait1080x1920", 1080, 1920}),
    [](const testing::TestParamInfo<FrameSize>& info) { return std::string(info.param.name); });

}  // namespace
