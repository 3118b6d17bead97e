// A decoder that keeps failing on a stream of broken packets: the conversion
// still ends, asks it only so often in a row, and a stop asked meanwhile ends
// the conversion before the decoder is asked again.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "ConversionFixtures.h"
#include "ConversionRun.h"
#include "StuckDecoder.h"
#include "TestSupport.h"
#include "pipeline/TransFormatModel.h"

namespace {

using namespace conversion_test;
using pipeline_test::TempDir;
using stuck_decoder::StuckDecoder;

constexpr int kPackets = 60;

class ConversionDecodeErrorsTest : public testing::Test {
protected:
    // Converts an H.264 clip whose video packets after the first cannot be
    // parsed, the decoder stuck on the first error they give. Without
    // B-frames, the first picture comes out before the broken ones.
    void convertWithAStuckDecoder(std::function<void()> onFirstError = nullptr) {
        const std::string whole = makeClip("nobframes.mp4", smallFisheye(2, "", kX264 + " -bf 0"));
        const std::string broken = folder_.file("broken.mp4");
        ASSERT_TRUE(!whole.empty() && damageVideoNalLengthsAfterTheFirst(whole, broken));
        const StuckDecoder decoder(std::move(onFirstError));
        outcome_ = convert(broken, kSphere, folder_, model_);
        ASSERT_TRUE(decoder.stuck()) << "the decoder met no broken packet";
        longestRun_ = decoder.longestRun();
        requestsAfterFirstError_ = decoder.requestsAfterFirstError();
    }

    TempDir folder_{"conversion_stuck_decoder"};
    std::shared_ptr<TransFormatModel> model_ = TransFormatModel::initWithCfish(nullptr);
    Outcome outcome_;
    int longestRun_ = 0;
    int requestsAfterFirstError_ = 0;
};

TEST_F(ConversionDecodeErrorsTest, ADecoderThatKeepsFailingIsAskedOnlySoOftenAndTheConversionEnds) {
    ASSERT_NO_FATAL_FAILURE(convertWithAStuckDecoder());
    EXPECT_LT(longestRun_, stuck_decoder::kRunaway) << "the decoder was asked again and again for the same picture";
    // Errors of the video do not decide the outcome.
    EXPECT_EQ(outcome_.recorder->ends(), std::vector<bool>{true}) << outcome_.logged;
    EXPECT_EQ(model_->frameIndex(), kPackets) << "every packet was read";
    EXPECT_TRUE(contains(outcome_.printed, "Error while decoding"));
    EXPECT_EQ(frameTimes(outcome_.output, 0).size(), 1u) << "the picture before the damage";
}

TEST_F(ConversionDecodeErrorsTest, AStopAskedWhileTheDecoderFailsEndsTheConversionAtOnce) {
    // The model outlives its conversion, so the hook may hold it bare.
    TransFormatModel* running = model_.get();
    ASSERT_NO_FATAL_FAILURE(convertWithAStuckDecoder([running] { running->requestStop(); }));
    EXPECT_EQ(requestsAfterFirstError_, 0) << "the decoder was asked for pictures after the stop";
    EXPECT_EQ(outcome_.recorder->ends(), std::vector<bool>{false});
    EXPECT_EQ(model_->lastResult(), AVERROR_EXIT);
    EXPECT_TRUE(contains(outcome_.logged, "The conversion was asked to stop.")) << outcome_.logged;
    EXPECT_TRUE(contains(outcome_.logged, "Error occurred."));
    // The stop came in the frame loop, once the output was written to.
    EXPECT_TRUE(contains(outcome_.logged, "its unfinished file " + outcome_.output + " is removed"))
        << outcome_.logged;
    EXPECT_FALSE(fs::exists(outcome_.output));
    EXPECT_LT(model_->frameIndex(), kPackets) << "reading stopped early";
}

}  // namespace
