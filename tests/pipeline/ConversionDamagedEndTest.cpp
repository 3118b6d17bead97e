// Files whose end is damaged, as cameras leave them: every picture FFmpeg's own
// decoder still gets out of them reaches the output. With frame threads the
// decoder reports a broken packet's error before the pictures it still holds.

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

struct DamageCase {
    const char* name;
    std::function<bool(const std::string& from, const std::string& to)> damage;
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class ConversionDamagedEndTest : public testing::TestWithParam<DamageCase> {};

TEST_P(ConversionDamagedEndTest, EveryPictureTheDecoderCanGiveIsConverted) {
    const DamageCase& c = GetParam();
    // The index first, so that a file cut short still tells where its packets are.
    const std::string whole = makeClip(
        "damaged-base.mp4", smallFisheye(3, "-f lavfi -i sine=duration=3:sample_rate=44100",
                                         kX264 + " -c:a aac -shortest -movflags +faststart"));
    ASSERT_FALSE(whole.empty());
    TempDir folder(std::string("conversion_damaged_") + c.name);
    const std::string input = folder.file("damaged.mp4");
    ASSERT_TRUE(c.damage(whole, input));
    const int expected = referenceFrameCount(input);
    ASSERT_GT(expected, 0) << "FFmpeg decodes no picture of " << input;

    const Outcome outcome = convert(input, kSphere, folder);
    ASSERT_EQ(outcome.recorder->ends(), std::vector<bool>{true}) << outcome.logged;
    EXPECT_TRUE(contains(outcome.printed, "Error while decoding")) << "the damage was not met";
    EXPECT_EQ(static_cast<int>(frameTimes(outcome.output, 0).size()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, ConversionDamagedEndTest,
    testing::Values(
        DamageCase{"CutAtHalf", [](const std::string& from, const std::string& to) { return cutShort(from, to, 0.5); }},
        // Only the first pictures are left: the probe pass meets the end too.
        DamageCase{"CutAtATenth",
                   [](const std::string& from, const std::string& to) { return cutShort(from, to, 0.1); }},
        DamageCase{"LastPacketsNalLengthDamaged", damageLastVideoNalLength}),
    [](const testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

}  // namespace
