/*
 * Tests TransFormatModel's start, its single-conversion guard, the progress task it posts to the
 * main queue, and its two libswscale scalers. Started conversions point at an input that does not
 * exist, so each ends at once on a background thread; settle() joins those threads and drains the
 * main queue before the test reads the model. A replaced global operator new fails a chosen
 * allocation on the test's thread, to show that a start recovers from any single failure. Scaler
 * tests build pictures in many decoder formats with libswscale itself and check the RGB24 result.
 */
#include "pipeline/TransFormatModel.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <future>
#include <new>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "TestSupport.h"
#include "TransFormatModelTestAccess.h"
#include "pipeline/RgbScaler.h"
#include "services/BackgroundThread.h"
#include "services/MainQueue.h"
#include "tests/support/GuardPage.h"

namespace {

// Allocation failures on demand: while above 0, counts this thread's
// allocations down, and the one that reaches 0 throws std::bad_alloc.
thread_local long allocationsBeforeFailure = 0;

}  // namespace

// Counts down only while armed. The allocation that takes the counter from 1 to 0 throws, and the
// counter then stays at 0, so later allocations succeed. A size of 0 is raised to 1 so malloc
// returns a distinct pointer.
void* operator new(std::size_t size) {
    if (allocationsBeforeFailure > 0 && --allocationsBeforeFailure == 0) {
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size != 0 ? size : 1)) {
        return memory;
    }
    throw std::bad_alloc();
}
// GCC takes these for a free() of memory from new, which here is malloc's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept { std::free(memory); }
// Replaced alongside the unsized form, so both free with std::free what this operator new took
// from malloc.
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#pragma GCC diagnostic pop

namespace {

using pipeline_test::RecordingDelegate;
using pipeline_test::TempDir;

// Waits for the conversion threads and runs what they posted to the main queue.
void settle() {
    // Joining comes first because the threads post their end to the main queue; draining before
    // they finish could miss those posts.
    platform::joinBackgroundThreads();
    platform::MainQueue::shared().drain();
}

// A record for an input that does not exist, so a started conversion ends at once.
std::shared_ptr<FileModel> missingInput(const TempDir& folder) {
    // Name, folder and path describe a file never written, so a start on this record ends once, as
    // a failure.
    auto record = std::make_shared<FileModel>();
    record->setNAME("clip.fisheye.mp4");
    record->setFPATH(folder.path().string());
    record->setMovPath(folder.file("clip.fisheye.mp4"));
    return record;
}

// A fresh model keeps only the cfish pointer it was given; every other field is empty or zero.
TEST(TransFormatModelTest, NewModelHoldsCfishAndNothingElse) {
    CFishEyeImgCorrect cfish;
    const auto model = TransFormatModel::initWithCfish(&cfish);
    EXPECT_EQ(model->cfish(), &cfish);
    EXPECT_EQ(model->delegate(), nullptr);
    EXPECT_EQ(model->model(), nullptr);
    EXPECT_EQ(model->rgb(), nullptr);
    EXPECT_FALSE(model->isAddSphere());
    EXPECT_EQ(model->mode(), 0.0);
    EXPECT_EQ(model->totalFps(), 0);
    EXPECT_EQ(model->frameIndex(), 0);
    EXPECT_EQ(model->lastResult(), 0);
    EXPECT_FALSE(model->inFilename() || model->outFilename() || model->savePath360());
}

TEST(TransFormatModelTest, StartTakesThePathsOfTheMode) {
    TempDir folder("start");
    const std::string base = folder.path().string() + "/clip";
    struct Case {
        double mode;
        std::string intermediate;
        std::string final;
    };
    // The cases bracket the mode threshold: 0 and 0.0099 take the Cylinder paths, while 0.01 and
    // 11/7 take the Sphere ones, so the switch lies between 0.0099 and 0.01.
    const Case cases[] = {
        {0.0, base + "_Cylinder.mp4", base + "_Cylinder_360.mp4"},
        {0.0099, base + "_Cylinder.mp4", base + "_Cylinder_360.mp4"},
        {11.0 / 7.0, base + "_Sphere.mp4", base + "_Sphere_360.mp4"},
        {0.01, base + "_Sphere.mp4", base + "_Sphere_360.mp4"},
    };
    for (const Case& c : cases) {
        const auto model = TransFormatModel::initWithCfish(nullptr);
        const auto delegate = std::make_shared<RecordingDelegate>();
        model->setDelegate(delegate);
        const auto record = missingInput(folder);
        // The third argument sets isAddSphere. The expected paths join the record's folder, the
        // stem "clip" of its name, and the mode's suffix.
        model->startTrans(record, c.mode, true);
        settle();
        EXPECT_EQ(model->model(), record) << "mode " << c.mode;
        EXPECT_EQ(model->mode(), c.mode);
        EXPECT_TRUE(model->isAddSphere());
        EXPECT_EQ(model->inFilename(), record->movPath()) << "mode " << c.mode;
        EXPECT_EQ(model->outFilename(), c.intermediate) << "mode " << c.mode;
        EXPECT_EQ(model->savePath360(), c.final) << "mode " << c.mode;
        EXPECT_EQ(delegate->ends(), std::vector<bool>{false}) << "a missing input ends once, as a failure";
    }
}

// With the flag clear, a start still rewrites the intermediate path but leaves savePath360 as the
// earlier start set it.
TEST(TransFormatModelTest, FlagClearKeepsTheEarlierFinalPath) {
    TempDir folder("flag");
    const auto model = TransFormatModel::initWithCfish(nullptr);
    model->startTrans(missingInput(folder), 0.0, true);
    settle();
    const FileModel::OptionalString cylinderFinal = model->savePath360();
    ASSERT_TRUE(cylinderFinal);

    model->startTrans(missingInput(folder), 11.0 / 7.0, false);
    settle();
    EXPECT_FALSE(model->isAddSphere());
    EXPECT_EQ(model->outFilename(), folder.path().string() + "/clip_Sphere.mp4");
    EXPECT_EQ(model->savePath360(), cylinderFinal);
}

// Both models share one static guard. While the first model's end hook blocks, starts on either
// model are refused without touching any field. Once the hook returns and everything settles, the
// second model may start.
TEST(TransFormatModelTest, SecondStartIsRefusedWhileAConversionRunsAndWorksAfterItsEnd) {
    TempDir folder("guard");
    const auto first = TransFormatModel::initWithCfish(nullptr);
    const auto second = TransFormatModel::initWithCfish(nullptr);
    const auto firstDelegate = std::make_shared<RecordingDelegate>();
    const auto secondDelegate = std::make_shared<RecordingDelegate>();
    first->setDelegate(firstDelegate);
    second->setDelegate(secondDelegate);

    // The first conversion stays in its end callback until the test lets it go.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The hook runs on the conversion thread inside transFormatConvertEnd, so blocking there keeps
    // the conversion counted as running. The shared future is captured by value, so the hook holds
    // its own copy.
    firstDelegate->onEnd = [&entered, released](bool) {
        entered.set_value();
        released.wait();
    };
    first->startTrans(missingInput(folder), 0.0, false);
    // Waits until the hook is entered, so the checks below see the guard held.
    entered.get_future().wait();
    EXPECT_TRUE(TransFormatModel::isConversionRunning());

    second->startTrans(missingInput(folder), 11.0 / 7.0, false);
    first->startTrans(missingInput(folder), 11.0 / 7.0, false);
    EXPECT_FALSE(second->inFilename()) << "a refused start must not touch the model";
    EXPECT_FALSE(second->model());
    EXPECT_EQ(first->outFilename(), folder.path().string() + "/clip_Cylinder.mp4")
        << "a refused start must not rewrite the running model's fields";

    release.set_value();
    settle();
    firstDelegate->onEnd = nullptr;
    EXPECT_FALSE(TransFormatModel::isConversionRunning());
    EXPECT_EQ(firstDelegate->ends(), std::vector<bool>{false});
    EXPECT_TRUE(secondDelegate->ends().empty()) << "a refused start sends nothing";

    second->startTrans(missingInput(folder), 11.0 / 7.0, false);
    settle();
    EXPECT_EQ(second->outFilename(), folder.path().string() + "/clip_Sphere.mp4");
    EXPECT_EQ(secondDelegate->ends(), std::vector<bool>{false});
}

// Whichever allocation of a start fails (the thread's own among them), the
// start ends as a failure at once and the next one is not refused.
TEST(TransFormatModelTest, AStartThatThrowsEndsAsAFailureAndReleasesTheGuard) {
    TempDir folder("startfails");
    bool everyAllocationFailedOnce = false;
    // Fails allocation 1, then 2, and so on. The loop stops at the first count the start never
    // reaches, once each allocation it makes has failed in turn; the 1000 ceiling ends it if that
    // never happens.
    for (long failing = 1; !everyAllocationFailedOnce; ++failing) {
        const auto model = TransFormatModel::initWithCfish(nullptr);
        const auto delegate = std::make_shared<RecordingDelegate>();
        model->setDelegate(delegate);
        const auto record = missingInput(folder);
        bool escaped = false;
        testing::internal::CaptureStderr();
        // Armed after CaptureStderr and the setup, so only allocations made during the start
        // count.
        allocationsBeforeFailure = failing;
        try {
            model->startTrans(record, 11.0 / 7.0, false);
        } catch (const std::bad_alloc&) {
            escaped = true;
        }
        // Zero means the chosen allocation was reached and threw. A counter still above zero means
        // the start made fewer allocations than that, which ends the loop.
        const bool injected = allocationsBeforeFailure == 0;
        // Disarmed at once, so GetCapturedStderr and the assertions allocate normally.
        allocationsBeforeFailure = 0;
        const std::string log = testing::internal::GetCapturedStderr();
        everyAllocationFailedOnce = !injected;
        if (injected) {
            EXPECT_FALSE(escaped) << "allocation " << failing << ": the failure left the start";
            EXPECT_FALSE(TransFormatModel::isConversionRunning()) << "allocation " << failing << ": guard still held";
            EXPECT_NE(log.find("The conversion could not be started"), std::string::npos) << log;
        }
        // Whether or not the failure struck, the start must end exactly once as a failure, since
        // the input is missing anyway.
        settle();
        EXPECT_EQ(delegate->ends(), std::vector<bool>{false}) << "allocation " << failing;
        ASSERT_FALSE(TransFormatModel::isConversionRunning()) << "allocation " << failing;
        ASSERT_LT(failing, 1000) << "the start never ran without a failure";
    }
}

struct ProgressCase {
    int frames;
    std::int64_t total;
    std::vector<double> expected;
};

// The frame index is -1 when the task is posted and the case's count afterwards, so the expected
// values show the task reads the counters when it runs. Totals of 0 or below send nothing, and
// results are neither rounded nor clamped.
TEST(TransFormatModelTest, ProgressReportsTheCountersWhenTheTaskRuns) {
    // Empties the queue of earlier posts, so each drain below counts only this test's task.
    platform::MainQueue::shared().drain();
    const ProgressCase cases[] = {
        {5, 10, {50.0}},
        {0, 295, {0.0}},
        {1, 3, {1.0 / 3.0 * 100.0}},  // quotient first, then times 100
        {12, 10, {120.0}},            // never clamped
        {3, 0, {}},
        {3, -40, {}},
    };
    for (const ProgressCase& c : cases) {
        const auto model = TransFormatModel::initWithCfish(nullptr);
        const auto delegate = std::make_shared<RecordingDelegate>();
        model->setDelegate(delegate);
        TransFormatModelTestAccess access(*model);
        access.setFrameIndex(-1);
        model->setTotalFps(c.total);
        access.postProgress();
        access.setFrameIndex(c.frames);  // posted earlier, read now
        // Exactly one task runs per post, whether or not it reported anything.
        EXPECT_EQ(platform::MainQueue::shared().drain(), 1u);
        EXPECT_EQ(delegate->progress(), c.expected) << c.frames << " of " << c.total;
    }
}

// The posted task keeps its own reference to the model. Dropping the test's last pointer leaves
// the model alive until the drain runs the task and releases it. With no delegate set, nothing is
// reported.
TEST(TransFormatModelTest, ProgressTaskHoldsTheModelAndSendsNothingWithoutDelegate) {
    platform::MainQueue::shared().drain();
    auto model = TransFormatModel::initWithCfish(nullptr);
    std::weak_ptr<TransFormatModel> watch = model;
    TransFormatModelTestAccess(*model).setFrameIndex(4);
    model->setTotalFps(8);
    TransFormatModelTestAccess(*model).postProgress();
    model.reset();
    EXPECT_FALSE(watch.expired()) << "the waiting task holds the model";
    EXPECT_EQ(platform::MainQueue::shared().drain(), 1u);
    EXPECT_TRUE(watch.expired());
}

// A picture in four quadrants of strongly coloured RGB, wide enough that
// chroma subsampling and interpolation leave the quadrant centres exact.
constexpr int kWidth = 32;
constexpr int kHeight = 16;
constexpr std::array<std::array<int, 3>, 4> kQuadrantColours{{{230, 40, 40}, {40, 200, 60}, {50, 60, 220}, {220, 210, 40}}};

// Numbers quadrants row by row: 0 top left, 1 top right, 2 bottom left, 3 bottom right. For
// example, (20, 3) in a 32 x 16 picture is quadrant 1.
int quadrantOf(int x, int y, int width, int height) { return (y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1); }

struct SourceFormat {
    const char* label;
    AVPixelFormat format;
    AVColorRange range;
    AVColorSpace matrix;
};

// The quadrant picture in `format`, made by libswscale with the given range and matrix.
ffmpeg::FramePtr makeSource(const SourceFormat& source, int width, int height) {
    // Packed RGB24 rows of width * 3 bytes, each pixel holding its quadrant's colour.
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const auto& colour = kQuadrantColours[quadrantOf(x, y, width, height)];
            for (int channel = 0; channel < 3; ++channel) {
                rgb[(static_cast<std::size_t>(y) * width + x) * 3 + channel] = static_cast<std::uint8_t>(colour[channel]);
            }
        }
    }
    ffmpeg::FramePtr frame(av_frame_alloc());
    frame->format = source.format;
    frame->width = width;
    frame->height = height;
    // An alignment of 0 lets libavutil choose one suited to the current CPU.
    if (av_frame_get_buffer(frame.get(), 0) < 0) {
        return nullptr;
    }
    // Point sampling, so no filter blends colours across quadrant borders.
    ffmpeg::ScalerPtr toSource(sws_getContext(width, height, AV_PIX_FMT_RGB24, width, height, source.format,
                                              SWS_POINT, nullptr, nullptr, nullptr));
    if (!toSource) {
        return nullptr;
    }
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(source.format);
    // Only YUV targets take range and matrix. The source side is full-range RGB with default
    // coefficients; the destination gets the source's matrix (the default when unspecified) and
    // full range only for AVCOL_RANGE_JPEG. Brightness 0, and contrast and saturation of 1 << 16
    // (1.0 in 16.16), leave the values otherwise unchanged.
    if (!(descriptor->flags & AV_PIX_FMT_FLAG_RGB)) {
        const int* matrix = sws_getCoefficients(source.matrix == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT : source.matrix);
        sws_setColorspaceDetails(toSource.get(), sws_getCoefficients(SWS_CS_DEFAULT), 1, matrix,
                                 source.range == AVCOL_RANGE_JPEG ? 1 : 0, 0, 1 << 16, 1 << 16);
    }
    const std::uint8_t* planes[1] = {rgb.data()};
    const int strides[1] = {width * 3};
    sws_scale(toSource.get(), planes, strides, 0, height, frame->data, frame->linesize);
    return frame;
}

// Decoders' formats: 8 and 10 bits, 4:2:0 to 4:4:4, planar and not, RGB too.
const SourceFormat kSourceFormats[] = {
    {"yuv420p", AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, AVCOL_SPC_UNSPECIFIED},
    {"yuv420p full range", AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, AVCOL_SPC_UNSPECIFIED},
    {"yuvj420p", AV_PIX_FMT_YUVJ420P, AVCOL_RANGE_JPEG, AVCOL_SPC_UNSPECIFIED},
    {"yuv420p BT.709", AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, AVCOL_SPC_BT709},
    {"yuv422p10le", AV_PIX_FMT_YUV422P10LE, AVCOL_RANGE_MPEG, AVCOL_SPC_UNSPECIFIED},
    {"yuv444p", AV_PIX_FMT_YUV444P, AVCOL_RANGE_MPEG, AVCOL_SPC_UNSPECIFIED},
    {"nv12", AV_PIX_FMT_NV12, AVCOL_RANGE_MPEG, AVCOL_SPC_UNSPECIFIED},
    {"rgb24", AV_PIX_FMT_RGB24, AVCOL_RANGE_UNSPECIFIED, AVCOL_SPC_UNSPECIFIED},
    {"bgr24", AV_PIX_FMT_BGR24, AVCOL_RANGE_UNSPECIFIED, AVCOL_SPC_UNSPECIFIED},
};

// Sets up scaler one from each source's own format, range and matrix, converts into the model's
// RGB buffer, and checks each quadrant's centre against its colour within 4 levels per channel.
TEST(TransFormatModelTest, ScalerOneConvertsFromThePicturesOwnFormat) {
    constexpr int kTolerance = 4;
    for (const SourceFormat& source : kSourceFormats) {
        const auto model = TransFormatModel::initWithCfish(nullptr);
        TransFormatModelTestAccess access(*model);
        const ffmpeg::FramePtr frame = makeSource(source, kWidth, kHeight);
        ASSERT_TRUE(frame) << source.label;
        frame->color_range = source.range;
        frame->colorspace = source.matrix;
        ASSERT_TRUE(model->setupScalerSws_ctx1(*frame)) << source.label;
        ASSERT_NE(access.rgbBuffer(), nullptr) << source.label;
        ASSERT_EQ(access.rgbLineSize(), 3 * kWidth) << source.label << ": rows must be packed";

        std::uint8_t* const destination[4] = {access.rgbBuffer(), nullptr, nullptr, nullptr};
        const int destinationStrides[4] = {access.rgbLineSize(), 0, 0, 0};
        sws_scale(access.scaler1(), frame->data, frame->linesize, 0, kHeight, destination, destinationStrides);

        for (int quadrant = 0; quadrant < 4; ++quadrant) {
            // Quadrant centres sit 8 or 24 across and 4 or 12 down in the 32 x 16 picture, away
            // from every border that subsampling blurs.
            const int x = kWidth / 4 + (quadrant % 2) * kWidth / 2;
            const int y = kHeight / 4 + (quadrant / 2) * kHeight / 2;
            const std::uint8_t* pixel = access.rgbBuffer() + y * access.rgbLineSize() + x * 3;
            for (int channel = 0; channel < 3; ++channel) {
                EXPECT_NEAR(pixel[channel], kQuadrantColours[quadrant][channel], kTolerance)
                    << source.label << ": quadrant " << quadrant << " channel " << channel;
            }
        }
    }
}

// libswscale's vector code writes RGB24 rows in whole steps of pixels, so a
// picture whose width is no multiple of the step gets more bytes than it has;
// in packed rows only the last row's excess falls past the picture. Here it
// falls on a guard page, which ends the test with SIGSEGV.
TEST(TransFormatModelTest, ScalerOneWritesNothingBeyondAPackedRgb24Buffer) {
    // Narrower than one step, 8 to 14 beyond a multiple of 16, a multiple, 1080.
    const int widths[] = {2, 8, 14, 16, 200, 202, 204, 206, 208, 1080};
    constexpr int kRows = 4;
    for (const SourceFormat& source : kSourceFormats) {
        for (const int width : widths) {
            SCOPED_TRACE(std::string(source.label) + " " + std::to_string(width) + "x" + std::to_string(kRows));
            const ffmpeg::FramePtr frame = makeSource(source, width, kRows);
            ASSERT_TRUE(frame);
            const ffmpeg::ScalerPtr scaler = ffmpeg::makeRgb24Scaler(*frame);
            ASSERT_TRUE(scaler);
            // Sized by packedRgb24BufferSize for these dimensions, with the guard page right after
            // its last byte, so any write past that size faults.
            const test_support::BytesBeforeAGuardPage buffer(ffmpeg::packedRgb24BufferSize(width, kRows));
            ASSERT_NE(buffer.data(), nullptr) << "no buffer before a guard page";
            std::uint8_t* const destination[4] = {buffer.data(), nullptr, nullptr, nullptr};
            // Strides are exactly 3 * width: the rows are packed, with no padding to absorb a
            // row's excess.
            const int destinationStrides[4] = {3 * width, 0, 0, 0};
            // sws_scale returns the height of the output slice written, which must be all four
            // rows.
            EXPECT_EQ(sws_scale(scaler.get(), frame->data, frame->linesize, 0, kRows, destination,
                                destinationStrides),
                      kRows);
        }
    }
}

// A second setup with other dimensions must replace the first scaler and buffer. Closing then
// resets scaler one, and closing twice or closing an unused scaler two is harmless.
TEST(TransFormatModelTest, ScalerOneSetUpAgainReplacesScalerAndBuffer) {
    const auto model = TransFormatModel::initWithCfish(nullptr);
    TransFormatModelTestAccess access(*model);
    // Only format and size matter to the setup; the frame has no pixel data.
    const ffmpeg::FramePtr picture(av_frame_alloc());
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = 32;
    picture->height = 16;
    ASSERT_TRUE(model->setupScalerSws_ctx1(*picture));
    picture->width = 64;
    picture->height = 8;
    ASSERT_TRUE(model->setupScalerSws_ctx1(*picture));
    EXPECT_EQ(access.rgbLineSize(), 3 * 64) << "the buffer follows the new picture size";
    // The whole new picture fits: write its last byte.
    access.rgbBuffer()[3 * 64 * 8 - 1] = 7;

    model->closeScaler1();
    EXPECT_EQ(access.scaler1(), nullptr);
    model->closeScaler1();
    model->closeScaler2();
    EXPECT_EQ(access.scaler2(), nullptr);
}

// Each case must fail setup: an empty size, a format with no descriptor, a format libswscale
// cannot read, and a 20000 x 20000 picture whose packed RGB needs 20000 * 20000 * 3 = 1.2e9 bytes.
// Two cases also check the log line naming the format.
TEST(TransFormatModelTest, ScalerOneFailsWithoutScalerOrPictureBuffer) {
    struct Case {
        const char* label;
        int width;
        int height;
        AVPixelFormat format;
        const char* logged;  // the line that tells why, if any
    };
    const Case cases[] = {
        {"zero width", 0, 16, AV_PIX_FMT_YUV420P, nullptr},
        {"zero height", 32, 0, AV_PIX_FMT_YUV420P, nullptr},
        {"no pixel format", 32, 16, AV_PIX_FMT_NONE, "Pictures in the pixel format none cannot be converted."},
        {"a format libswscale cannot read", 32, 16, AV_PIX_FMT_VAAPI,
         "Pictures in the pixel format vaapi cannot be converted."},
        {"picture buffer too large to allocate", 20000, 20000, AV_PIX_FMT_YUV420P, nullptr},
    };
    for (const Case& c : cases) {
        const auto model = TransFormatModel::initWithCfish(nullptr);
        const ffmpeg::FramePtr picture(av_frame_alloc());
        picture->width = c.width;
        picture->height = c.height;
        picture->format = c.format;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(model->setupScalerSws_ctx1(*picture)) << c.label;
        const std::string logged = testing::internal::GetCapturedStderr();
        if (c.logged != nullptr) {
            EXPECT_NE(logged.find(c.logged), std::string::npos) << c.label << ": " << logged;
        }
    }
}

// Scaler two takes its size from the encoder context. With no encoder, or a 0 x 0 one, setup
// fails; at 96 x 48 it succeeds, and it may be set up again before closing.
TEST(TransFormatModelTest, ScalerTwoFollowsTheEncoderSize) {
    const auto model = TransFormatModel::initWithCfish(nullptr);
    EXPECT_FALSE(model->setupScalerSws_ctx2()) << "no encoder";
    TransFormatModelTestAccess access(*model);
    // encoder() allocates a bare codec context on first use, so from here the model has an encoder
    // whose size the test sets.
    AVCodecContext& encoder = access.encoder();
    encoder.width = 0;
    encoder.height = 0;
    EXPECT_FALSE(model->setupScalerSws_ctx2()) << "empty panorama";
    encoder.width = 96;
    encoder.height = 48;
    ASSERT_TRUE(model->setupScalerSws_ctx2());
    ASSERT_TRUE(model->setupScalerSws_ctx2());
    EXPECT_NE(access.scaler2(), nullptr);
    model->closeScaler2();
    EXPECT_EQ(access.scaler2(), nullptr);
}

}  // namespace
