// Files whose end is damaged, as cameras leave them: every picture FFmpeg's own
// decoder still gets out of them reaches the output. With frame threads the
// decoder reports a broken packet's error before the pictures it still holds.
// A file cut short says so in the log; a whole one, however it is laid out,
// never does.

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "ConversionFixtures.h"
#include "ConversionRun.h"
#include "TestSupport.h"

namespace {

using namespace conversion_test;
using pipeline_test::TempDir;

const std::string kEndedEarly = "The input ended early: ";

// The index first, so that a file cut short still tells where its packets are.
// x264 gives it B-frames, and the AAC stream an edit list for its priming.
std::string wholeClip() {
    return makeClip("damaged-base.mp4", smallFisheye(3, "-f lavfi -i sine=duration=3:sample_rate=44100",
                                                     kX264 + " -c:a aac -shortest -movflags +faststart"));
}

struct DamageCase {
    const char* name;
    std::function<bool(const std::string& from, const std::string& to)> damage;
    bool endsEarly;  // before the index's last packet
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class ConversionDamagedEndTest : public testing::TestWithParam<DamageCase> {};

TEST_P(ConversionDamagedEndTest, EveryPictureTheDecoderCanGiveIsConverted) {
    const DamageCase& c = GetParam();
    const std::string whole = wholeClip();
    ASSERT_FALSE(whole.empty());
    TempDir folder(std::string("conversion_damaged_") + c.name);
    const std::string input = folder.file("damaged.mp4");
    ASSERT_TRUE(c.damage(whole, input));
    const int expected = referenceFrameCount(input);
    ASSERT_GT(expected, 0) << "FFmpeg decodes no picture of " << input;

    const Outcome outcome = convert(input, kSphere, folder);
    ASSERT_EQ(outcome.recorder->ends(), std::vector<bool>{true}) << outcome.logged;
    EXPECT_TRUE(contains(outcome.printed, "Error while decoding")) << "the damage was not met";
    const int converted = static_cast<int>(frameTimes(outcome.output, 0).size());
    EXPECT_EQ(converted, expected);
    const std::string early = kEndedEarly + std::to_string(converted) + " of " +
                              std::to_string(referenceFrameCount(whole)) + " pictures were converted.";
    EXPECT_EQ(occurrences(outcome.logged, kEndedEarly), c.endsEarly ? 1u : 0u) << outcome.logged;
    if (c.endsEarly) {
        EXPECT_TRUE(contains(outcome.logged, early)) << "expected \"" << early << "\" in\n" << outcome.logged;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Damage, ConversionDamagedEndTest,
    testing::Values(
        DamageCase{"CutAtHalf", [](const std::string& from, const std::string& to) { return cutShort(from, to, 0.5); },
                   true},
        // Only the first pictures are left: the probe pass meets the end too.
        DamageCase{"CutAtATenth",
                   [](const std::string& from, const std::string& to) { return cutShort(from, to, 0.1); }, true},
        // Every packet is there; one of them is broken.
        DamageCase{"LastPacketsNalLengthDamaged", damageLastVideoNalLength, false}),
    [](const testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

// The whole clip again, in another form: `ffmpeg ARGUMENTS -i WHOLE` then these.
struct WholeCase {
    const char* name;
    const char* before;  // options before the input
    const char* after;   // options after it
    const char* file;
};
void PrintTo(const WholeCase& c, std::ostream* os) { *os << c.name; }

class ConversionWholeInputTest : public testing::TestWithParam<WholeCase> {};

TEST_P(ConversionWholeInputTest, IsNotReportedAsEndingEarly) {
    const WholeCase& c = GetParam();
    const std::string whole = wholeClip();
    ASSERT_FALSE(whole.empty());
    TempDir folder(std::string("conversion_whole_") + c.name);
    const std::string input = folder.file(c.file);
    ASSERT_TRUE(runCommand(std::string(FFMPEG_EXECUTABLE) + " -nostdin -v error -y " + c.before + " -i " +
                           quoted(whole) + " " + c.after + " " + quoted(input))
                    .succeeded);

    const Outcome outcome = convert(input, kSphere, folder);
    ASSERT_EQ(outcome.recorder->ends(), std::vector<bool>{true}) << outcome.logged;
    EXPECT_EQ(static_cast<int>(frameTimes(outcome.output, 0).size()), referenceFrameCount(input));
    EXPECT_FALSE(contains(outcome.logged, kEndedEarly)) << outcome.logged;
}

INSTANTIATE_TEST_SUITE_P(
    Whole, ConversionWholeInputTest,
    testing::Values(WholeCase{"IndexFirstWithBFrames", "", "-c copy -movflags +faststart", "whole.mp4"},
                    // The index lists packets before the start that are decoded but not
                    // shown: fewer pictures than the stream's frame count.
                    WholeCase{"EditListStartingInsideAGop", "-ss 0.5", "-c copy", "trimmed.mp4"},
                    // No frame count, and an index of key frames alone.
                    WholeCase{"MatroskaWithoutAFrameCount", "", "-c copy", "whole.mkv"}),
    [](const testing::TestParamInfo<WholeCase>& info) { return std::string(info.param.name); });

}  // namespace
