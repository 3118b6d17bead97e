// A write that the muxer refuses fails the conversion wherever it comes: a
// video packet while pictures are converted or while the encoder drains, a
// copied packet, the trailer. The refusals leave the file as it was, so the
// close succeeds and only the refused write itself can fail the conversion.
// A file whose trailer was written plays and stays; one without is removed.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "ConversionFixtures.h"
#include "ConversionRun.h"
#include "TestSupport.h"
#include "WriteRefusal.h"
#include "pipeline/TransFormatModel.h"

namespace {

using namespace conversion_test;
using pipeline_test::TempDir;
using write_refusal::Refusal;
using write_refusal::Write;

constexpr int kPictures = 90;

struct RefusalCase {
    const char* name;
    Write write;
    int refused;          // which write of its kind, from 1
    const char* message;  // printed or logged once
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ConversionWriteRefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(ConversionWriteRefusalTest, FailsTheConversionWithTheWritesOwnCode) {
    const RefusalCase& c = GetParam();
    const std::string clip = makeClip(
        "refusal.mp4", smallFisheye(3, "-f lavfi -i sine=duration=3:sample_rate=44100", kX264 + " -c:a aac -shortest"));
    ASSERT_FALSE(clip.empty());
    TempDir folder(std::string("conversion_refusal_") + c.name);
    std::shared_ptr<TransFormatModel> model = TransFormatModel::initWithCfish(nullptr);
    Outcome outcome;
    int packetsSeen = 0;
    int packetsRefused = 0;
    bool trailerRefused = false;
    {
        const Refusal refusal(c.write, c.refused, c.refused);
        outcome = convert(clip, kSphere, folder, model, true);
        packetsSeen = refusal.packetsSeen();
        packetsRefused = refusal.packetsRefused();
        trailerRefused = refusal.trailerRefused();
    }
    const std::string all = outcome.printed + outcome.logged;

    if (c.write == Write::Trailer) {
        EXPECT_TRUE(trailerRefused);
    } else {
        EXPECT_EQ(packetsRefused, 1);
        EXPECT_EQ(packetsSeen, c.refused) << "nothing of its kind is written after the refusal";
    }
    EXPECT_EQ(outcome.recorder->ends(), std::vector<bool>{false});
    EXPECT_EQ(model->lastResult(), AVERROR(EINVAL));
    EXPECT_EQ(occurrences(all, c.message), 1u) << "expected once: \"" << c.message << "\" in\n" << all;
    EXPECT_TRUE(contains(outcome.logged, "Error occurred."));
    EXPECT_FALSE(contains(all, "Error encoding video frame")) << all;
    EXPECT_FALSE(contains(outcome.logged, "Could not close the output file")) << outcome.logged;
    // A refused packet ends the conversion, whose trailer makes a file that
    // plays; without its trailer the file is no result.
    const bool finished = c.write != Write::Trailer;
    EXPECT_EQ(fs::exists(outcome.output), finished) << "the intermediate file stays when it plays";
    EXPECT_EQ(contains(outcome.logged, "could not be finished and cannot be played; it is removed."), !finished)
        << outcome.logged;
    EXPECT_FALSE(fs::exists(folder.file("clip_Sphere_360.mp4"))) << "no metadata step after a failure";
}

INSTANTIATE_TEST_SUITE_P(
    Writes, ConversionWriteRefusalTest,
    testing::Values(
        // x264 holds dozens of pictures back: its first packet comes long before the
        // end of the input, its last only when it is drained.
        RefusalCase{"VideoPacketWhilePicturesAreConverted", Write::VideoPacket, 1,
                    "video - av_interleaved_write_frame: Invalid argument"},
        RefusalCase{"VideoPacketWhileTheEncoderDrains", Write::VideoPacket, kPictures,
                    "video - av_interleaved_write_frame: Invalid argument"},
        RefusalCase{"CopiedPacket", Write::AudioPacket, 10, "audio - av_interleaved_write_frame: Invalid argument"},
        RefusalCase{"Trailer", Write::Trailer, 0, "Could not finish the output file: Invalid argument"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

}  // namespace
