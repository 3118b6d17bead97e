// Whole conversions through TransFormatModel on small synthetic clips, checked
// with ffprobe: streams, sizes, frame counts and times, copied streams
// unchanged, streams left out, colours, failures (write errors included) and
// the callbacks.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "ConversionFixtures.h"
#include "ConversionRun.h"
#include "TestSupport.h"
#include "WriteRefusal.h"
#include "pipeline/FileModel.h"
#include "pipeline/OutputNameHold.h"
#include "pipeline/TransFormatModel.h"
#include "services/BackgroundThread.h"
#include "services/Bundle.h"
#include "services/MainQueue.h"

namespace {

using namespace conversion_test;
using pipeline_test::TempDir;

constexpr double kFrameSeconds = 1.0 / 30.0;

bool isAttachedPicture(const Fields& stream) {
    const auto flag = stream.find("DISPOSITION:attached_pic");
    return flag != stream.end() && flag->second == "1";
}

// Every output stream j comes from input stream `from[j]`; the converted one is
// H.264 of the panorama's size with the input's pictures at the input's times,
// every other one is the input's stream, packet for packet.
struct Layout {
    std::vector<int> from;
    int converted = 0;
    int width = 0;
    int height = 0;
};

void expectSoundOutput(const std::string& input, const std::string& output, const Layout& layout) {
    const std::vector<Fields> inputs = probeStreams(input);
    const std::vector<Fields> outputs = probeStreams(output);
    ASSERT_EQ(outputs.size(), layout.from.size()) << "output streams of " << output;
    for (std::size_t j = 0; j < outputs.size(); ++j) {
        const int from = layout.from[j];
        ASSERT_LT(static_cast<std::size_t>(from), inputs.size());
        const Fields& in = inputs[static_cast<std::size_t>(from)];
        const Fields& out = outputs[j];
        SCOPED_TRACE("output stream " + std::to_string(j) + " from input stream " + std::to_string(from));
        EXPECT_EQ(out.at("codec_type"), in.at("codec_type"));
        EXPECT_EQ(isAttachedPicture(out), isAttachedPicture(in));
        EXPECT_NEAR(number(out, "duration"), number(in, "duration"), kFrameSeconds + 1e-3);
        if (from != layout.converted) {
            EXPECT_EQ(out.at("codec_name"), in.at("codec_name"));
            const std::string copied = packetHash(output, static_cast<int>(j));
            EXPECT_FALSE(copied.empty());
            EXPECT_EQ(copied, packetHash(input, from)) << "the copy must be bit-exact";
            continue;
        }
        EXPECT_EQ(out.at("codec_name"), "h264");
        EXPECT_EQ(number(out, "width"), layout.width);
        EXPECT_EQ(number(out, "height"), layout.height);
        const std::vector<double> inTimes = frameTimes(input, from);
        const std::vector<double> outTimes = frameTimes(output, static_cast<int>(j));
        ASSERT_FALSE(inTimes.empty());
        ASSERT_EQ(outTimes.size(), inTimes.size()) << "every picture of the input is in the output";
        for (std::size_t k = 0; k < outTimes.size(); ++k) {
            if (k > 0) {
                EXPECT_GT(outTimes[k], outTimes[k - 1]) << "picture " << k << " out of order";
            }
            EXPECT_NEAR(outTimes[k], inTimes[k], kFrameSeconds / 2) << "picture " << k << " moved";
        }
    }
}

const std::string kSine = "-f lavfi -i sine=duration=1:sample_rate=44100";

TEST(ConversionOutputTest, FullHdClipGivesSphereThenCylinderOnOneModelWithTheAudioCopied) {
    const std::string clip =
        makeClip("fisheye1080.mp4", fisheyePattern(1080, 1) + " " + kSine + " -vf " +
                                        fisheyeFilter(1920, 1080, 1080) +
                                        " -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest");
    ASSERT_FALSE(clip.empty());
    TempDir folder("conversion_fullhd");
    std::shared_ptr<TransFormatModel> model = TransFormatModel::initWithCfish(nullptr);

    const struct {
        const char* name;
        double mode;
        int height;
        const char* file;
    } cases[] = {{"sphere", kSphere, 540, "clip_Sphere.mp4"}, {"cylinder", kCylinder, 810, "clip_Cylinder.mp4"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = convert(clip, c.mode, folder, model);
        EXPECT_EQ(outcome.recorder->ends(), std::vector<bool>{true});
        EXPECT_EQ(outcome.output, folder.file(c.file));
        EXPECT_EQ(model->outWidth(), 1080);
        EXPECT_EQ(model->outHeight(), c.height);
        expectSoundOutput(clip, outcome.output, Layout{{0, 1}, 0, 1080, c.height});
    }
}

struct InputCase {
    const char* name;
    std::string arguments;  // for ffmpeg, without the output file
    const char* file;       // the clip's name, whose extension picks the container
    double mode;
    Layout layout;
    std::vector<std::string> leftOut;  // the log line of each input stream the output cannot carry
};
void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class ConversionInputTest : public testing::TestWithParam<InputCase> {};

TEST_P(ConversionInputTest, EveryStreamLandsWhereItBelongs) {
    const InputCase& c = GetParam();
    const std::string clip = makeClip(c.file, c.arguments);
    ASSERT_FALSE(clip.empty()) << "ffmpeg " << c.arguments;
    TempDir folder(std::string("conversion_") + c.name);
    const Outcome outcome = convert(clip, c.mode, folder);
    ASSERT_EQ(outcome.recorder->ends(), std::vector<bool>{true}) << outcome.logged;
    expectSoundOutput(clip, outcome.output, c.layout);
    EXPECT_FALSE(contains(outcome.logged, "The input ended early")) << outcome.logged;
    EXPECT_EQ(occurrences(outcome.logged, "it is left out."), c.leftOut.size()) << outcome.logged;
    for (const std::string& line : c.leftOut) {
        EXPECT_EQ(occurrences(outcome.logged, line), 1u) << "expected once: \"" << line << "\" in\n" << outcome.logged;
    }
}

const std::string kSecondSine = "-f lavfi -i sine=duration=1:sample_rate=44100:frequency=880";
// One still picture; ffmpeg stores it as the MP4's cover, which reads back as the last stream.
const std::string kCoverSource = "-f lavfi -i color=c=0x3264C8:size=64x64:rate=1:duration=1";

// A fisheye video, a sine and a cover picture encoded with `coverCodec`, in that order.
std::string fisheyeWithCover(const std::string& coverCodec) {
    return fisheyePattern(216, 1) + " " + kSine + " " + kCoverSource + " -map 0:v -map 1:a -map 2:v -filter:v:0 " +
           fisheyeFilter(384, 216, 216) + " -c:v:0 libx264 -pix_fmt:v:0 yuv420p " + coverCodec +
           " -disposition:v:1 attached_pic -c:a aac";
}

// Two seconds of a width x height frame with a circle as high as the frame;
// coded in 4:4:4, which x264 takes at odd sizes too.
std::string oddFisheye(int width, int height) {
    return fisheyePattern(height, 2) + " -vf format=yuv444p," + fisheyeFilter(width, height, height) +
           " -c:v libx264 -pix_fmt yuv444p";
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ConversionInputTest,
    testing::Values(
        InputCase{"BFrames", smallFisheye(1, kSine, kX264 + " -bf 3 -c:a aac -shortest"), "bframes.mp4", kSphere,
                  {{0, 1}, 0, 216, 108}},
        InputCase{"AudioFirst", smallFisheye(1, kSine, "-map 1:a -map 0:v " + kX264 + " -c:a aac -shortest"),
                  "audiofirst.mp4", kCylinder, {{0, 1}, 1, 216, 162}},
        InputCase{"NoAudio", smallFisheye(1, "", kX264), "noaudio.mp4", kCylinder, {{0}, 0, 216, 162}},
        // MP4 cannot carry the timecode track: it is left out, the rest converts.
        InputCase{"TimecodeDataStream",
                  smallFisheye(1, kSine, kX264 + " -c:a aac -shortest -timecode 01:00:00:00"),
                  "timecode.mov",
                  kSphere,
                  {{0, 1}, 0, 216, 108},
                  {"Stream 2 (data, codec none, tag tmcd) cannot be carried by the mp4 output; it is left out."}},
        // As cameras write it: PCM first, then the video, AAC and the timecode. MP4 takes
        // neither PCM nor timecode, so input streams 1 and 2 become output streams 0 and 1.
        InputCase{"CameraMovWithPcmAndTimecode",
                  smallFisheye(1, kSine + " " + kSecondSine,
                               "-map 1:a -map 0:v -map 2:a " + kX264 +
                                   " -c:a:0 pcm_s16le -c:a:1 aac -shortest -timecode 01:00:00:00"),
                  "camera.mov",
                  kSphere,
                  {{1, 2}, 1, 216, 108},
                  {"Stream 0 (audio, codec pcm_s16le, tag sowt) cannot be carried by the mp4 output; it is left out.",
                   "Stream 3 (data, codec none, tag tmcd) cannot be carried by the mp4 output; it is left out."}},
        // The cover is a video stream too, after the real one: the real one is converted
        // and the cover is copied as a cover.
        InputCase{"PngCoverPicture", fisheyeWithCover("-c:v:1 png"), "pngcover.mp4", kSphere, {{0, 1, 2}, 0, 216, 108}},
        InputCase{"JpegCoverPicture", fisheyeWithCover("-c:v:1 mjpeg -pix_fmt:v:1 yuvj420p"), "jpegcover.mp4",
                  kCylinder, {{0, 1, 2}, 0, 216, 162}},
        InputCase{"TwoVideoStreams",
                  fisheyePattern(216, 1) + " " + fisheyePattern(240, 1) + " -filter_complex " +
                      quoted("[0:v]" + fisheyeFilter(384, 216, 216) + "[a];[1:v]" + fisheyeFilter(320, 240, 240) +
                             "[b]") +
                      " -map [a] -map [b] " + kX264,
                  "twovideo.mp4", kSphere, {{0, 1}, 1, 240, 120}},
        InputCase{"Mpeg4PartTwoInMov", smallFisheye(1, kSine, "-c:v mpeg4 -q:v 4 -c:a aac -shortest"),
                  "mpeg4.mov", kSphere, {{0, 1}, 0, 216, 108}},
        InputCase{"Hevc",
                  smallFisheye(1, kSine, "-c:v libx265 -x265-params log-level=error -c:a aac -shortest"),
                  "hevc.mp4", kCylinder, {{0, 1}, 0, 216, 162}},
        InputCase{"TenBit422", smallFisheye(1, kSine, "-c:v libx264 -pix_fmt yuv422p10le -c:a aac -shortest"),
                  "tenbit422.mp4", kSphere, {{0, 1}, 0, 216, 108}},
        // The first picture is also the last: the probe pass and the drain both matter.
        InputCase{"SinglePicture", smallFisheye(1, "", kX264 + " -frames:v 1"), "single.mp4", kSphere,
                  {{0}, 0, 216, 108}},
        // Odd panoramas lose their last column or row, as x264 takes even sizes only in 4:2:0.
        // A 220-pixel circle gives a 220x165 cylinder, as a 2704x2028 camera frame gives 2028x1521.
        InputCase{"OddCylinderHeight", oddFisheye(384, 220), "odd384x220.mp4", kCylinder, {{0}, 0, 220, 164}},
        // A frame 219 high gives a 219x109 sphere, as one 1079 high gives 1079x539.
        InputCase{"OddSphereWidthAndHeight", oddFisheye(384, 219), "odd384x219.mp4", kSphere, {{0}, 0, 218, 108}},
        InputCase{"OddCylinderWidth", oddFisheye(384, 219), "odd384x219.mp4", kCylinder, {{0}, 0, 218, 162}}),
    [](const testing::TestParamInfo<InputCase>& info) { return std::string(info.param.name); });

struct ColourCase {
    const char* name;
    const char* codec;  // ffmpeg options that give the decoder's pixel format
    const char* file;
};
void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.name; }

class ConversionColourTest : public testing::TestWithParam<ColourCase> {};

// A frame of one colour unwraps to a band of that colour; its centre must keep
// R, G and B within the rounding of two lossy YUV round trips.
TEST_P(ConversionColourTest, ASolidColourSurvivesTheConversion) {
    const ColourCase& c = GetParam();
    const std::string clip =
        makeClip(c.file, std::string("-f lavfi -i color=c=0xC83232:size=384x216:rate=30:duration=0.3 ") + c.codec);
    ASSERT_FALSE(clip.empty()) << c.codec;
    TempDir folder(std::string("conversion_colour_") + c.name);
    const Outcome outcome = convert(clip, kSphere, folder);
    ASSERT_EQ(outcome.recorder->ends(), std::vector<bool>{true}) << outcome.logged;

    const int width = 216;
    const int height = 108;
    const int bandRows = 11 * 216 / 36;
    const std::vector<std::uint8_t> pixels = rgbPicture(outcome.output, 1, width, height);
    ASSERT_FALSE(pixels.empty());
    const std::size_t centre = (static_cast<std::size_t>(bandRows / 2) * width + width / 2) * 3;
    const int expected[3] = {200, 50, 50};
    for (int channel = 0; channel < 3; ++channel) {
        EXPECT_NEAR(pixels[centre + channel], expected[channel], 8) << "channel " << "RGB"[channel];
    }
}

INSTANTIATE_TEST_SUITE_P(PixelFormats, ConversionColourTest,
                         testing::Values(ColourCase{"Yuv420p", "-c:v libx264 -pix_fmt yuv420p", "c420.mp4"},
                                         ColourCase{"Yuvj420pFullRange", "-c:v libx264 -pix_fmt yuvj420p", "cj420.mp4"},
                                         ColourCase{"Yuv422p10", "-c:v libx264 -pix_fmt yuv422p10le", "c422p10.mp4"},
                                         ColourCase{"Yuv444p", "-c:v libx264 -pix_fmt yuv444p", "c444.mp4"},
                                         ColourCase{"MotionJpeg", "-c:v mjpeg -q:v 2", "cmjpeg.mov"},
                                         ColourCase{"PlanarRgb", "-c:v libx264rgb", "crgb.mkv"}),
                         [](const testing::TestParamInfo<ColourCase>& info) { return std::string(info.param.name); });

struct FailureCase {
    const char* name;
    std::string (*makeInput)(const TempDir& folder);
    double mode;
    const char* message;
    bool printed;  // on standard output rather than in the log
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ConversionFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(ConversionFailureTest, ReportsFailureWithItsMessage) {
    const FailureCase& c = GetParam();
    TempDir folder(std::string("conversion_failure_") + c.name);
    const std::string input = c.makeInput(folder);
    ASSERT_FALSE(input.empty());
    const Outcome outcome = convert(input, c.mode, folder);
    EXPECT_EQ(outcome.recorder->ends(), std::vector<bool>{false});
    EXPECT_TRUE(contains(c.printed ? outcome.printed : outcome.logged, c.message))
        << "expected \"" << c.message << "\" in\n"
        << (c.printed ? outcome.printed : outcome.logged);
    EXPECT_TRUE(contains(outcome.logged, "Error occurred."));
    EXPECT_FALSE(fs::exists(outcome.output)) << "no output file before the set-up is complete";
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ConversionFailureTest,
    testing::Values(
        FailureCase{"MissingFile", [](const TempDir& folder) { return folder.file("missing.mp4"); }, kSphere,
                    "Could not open input file.", false},
        FailureCase{"NotAVideo",
                    [](const TempDir& folder) {
                        const std::string path = folder.file("notes.txt");
                        return pipeline_test::writeFile(path, "These are notes, not a video.\n") ? path
                                                                                                : std::string();
                    },
                    kSphere, "Could not open input file.", false},
        FailureCase{"AudioOnly",
                    [](const TempDir&) { return makeClip("audioonly.m4a", kSine + " -c:a aac"); }, kSphere,
                    "The input has no video stream.", false},
        // A cover picture is no video to convert.
        FailureCase{"AudioWithCoverPicture",
                    [](const TempDir&) {
                        return makeClip("audiocover.mp4", kSine + " " + kCoverSource +
                                                              " -map 0:a -map 1:v -c:a aac -c:v png"
                                                              " -disposition:v:0 attached_pic");
                    },
                    kSphere, "The input has no video stream.", false},
        // Slices of zeros: no picture, whose format the stream information could not learn either.
        FailureCase{"NeverDecodes",
                    [](const TempDir& folder) {
                        const std::string clip = makeClip("nodecode.mp4", smallFisheye(1, "", kX264));
                        const std::string copy = folder.file("nodecode.mp4");
                        std::error_code error;
                        fs::copy_file(clip, copy, error);
                        return !error && zeroMediaData(copy) ? copy : std::string();
                    },
                    kSphere, "The video stream gave no picture.", false},
        // The container tells the format, but its one picture is cut short.
        FailureCase{"NoPictureBeforeTheEnd",
                    [](const TempDir& folder) {
                        const std::string path = folder.file("cut.y4m");
                        const std::string header = "YUV4MPEG2 W64 H64 F30:1 Ip A1:1 C420jpeg\nFRAME\n";
                        return pipeline_test::writeFile(path, header + std::string(100, '\0')) ? path : std::string();
                    },
                    kSphere, "The video stream gave no picture.", false}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// MPEG-TS segments joined end to end: 7 s at 384x216, 1 s at 320x180 whose audio
// stream the demuxer adds only when it gets there, 6 s at 384x216 again (long
// enough that the opening's look at the end of the file misses that audio).
TEST(ConversionStreamChangeTest, NewPictureSizeIsScaledAndALateStreamIsPassedOver) {
    const std::string first = makeClip("segment1.ts", smallFisheye(7, "", kX264));
    const std::string second =
        makeClip("segment2.ts", fisheyePattern(180, 1) + " " + kSine + " -vf " + fisheyeFilter(320, 180, 180) + " " +
                                  kX264 + " -c:a aac -shortest -output_ts_offset 7");
    const std::string third = makeClip("segment3.ts", smallFisheye(6, "", kX264 + " -output_ts_offset 8"));
    ASSERT_FALSE(first.empty() || second.empty() || third.empty());
    TempDir folder("conversion_stream_change");
    const std::string joined = folder.file("joined.ts");
    ASSERT_TRUE(pipeline_test::writeFile(joined, pipeline_test::readFile(first) + pipeline_test::readFile(second) +
                                                     pipeline_test::readFile(third)));

    const Outcome outcome = convert(joined, kSphere, folder);
    ASSERT_EQ(outcome.recorder->ends(), std::vector<bool>{true}) << outcome.logged;
    const std::vector<Fields> streams = probeStreams(outcome.output);
    ASSERT_EQ(streams.size(), 1u) << "the audio that appeared later has no output stream";
    EXPECT_EQ(number(streams[0], "width"), 216);
    EXPECT_EQ(number(streams[0], "height"), 108);
    const std::vector<double> times = frameTimes(outcome.output, 0);
    EXPECT_EQ(times.size(), (7u + 1u + 6u) * 30u);
    for (std::size_t k = 1; k < times.size(); ++k) {
        EXPECT_GT(times[k], times[k - 1]) << "picture " << k;
    }
}

TEST(ConversionCallbacksTest, ProgressArrivesOnTheMainQueueAndTheEndLastOfAll) {
    const std::string clip = makeClip("progress.mp4", smallFisheye(2, kSine, kX264 + " -c:a aac -shortest"));
    ASSERT_FALSE(clip.empty());
    TempDir folder("conversion_callbacks");
    std::shared_ptr<TransFormatModel> model = TransFormatModel::initWithCfish(nullptr);
    const Outcome outcome = convert(clip, kSphere, folder, model);

    EXPECT_EQ(outcome.recorder->ends(), std::vector<bool>{true});
    EXPECT_NE(outcome.recorder->endThread(), std::this_thread::get_id()) << "the end comes on the conversion thread";
    const std::vector<CallbackRecorder::Event> events = outcome.recorder->events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_TRUE(events.back().isEnd) << "the end is handled after every progress task";
    double previous = 0.0;
    for (std::size_t k = 0; k + 1 < events.size(); ++k) {
        EXPECT_FALSE(events[k].isEnd) << "event " << k;
        EXPECT_EQ(events[k].thread, std::this_thread::get_id()) << "progress " << k << " not on the main queue";
        EXPECT_GE(events[k].percent, previous) << "progress " << k;
        previous = events[k].percent;
    }
    // 60 video packets against 60 - 5 expected: the value passes 100 unclamped.
    EXPECT_EQ(model->frameIndex(), 60);
    EXPECT_EQ(model->totalFps(), 55);
    EXPECT_DOUBLE_EQ(events[events.size() - 2].percent, 60.0 / 55.0 * 100.0);
}

// A stop is the user's own choice: the half-written file is no result.
TEST(ConversionStopTest, AStopRequestEndsTheConversionAsAFailureAndRemovesItsFile) {
    const std::string clip = makeClip("stop.mp4", smallFisheye(2, kSine, kX264 + " -c:a aac -shortest"));
    ASSERT_FALSE(clip.empty());
    TempDir folder("conversion_stop");
    std::shared_ptr<TransFormatModel> model = TransFormatModel::initWithCfish(nullptr);
    // The first progress post comes from the conversion thread: stop right there.
    platform::MainQueue::shared().setWaker([weak = std::weak_ptr<TransFormatModel>(model)] {
        if (auto running = weak.lock()) {
            running->requestStop();
        }
    });
    const Outcome outcome = convert(clip, kSphere, folder, model);
    platform::MainQueue::shared().setWaker(nullptr);

    EXPECT_EQ(outcome.recorder->ends(), std::vector<bool>{false});
    EXPECT_TRUE(contains(outcome.logged, "The conversion was asked to stop."));
    EXPECT_TRUE(contains(outcome.logged, "Error occurred."));
    EXPECT_TRUE(contains(outcome.logged, "its unfinished file " + outcome.output + " is removed"));
    EXPECT_LT(model->frameIndex(), 60) << "reading stopped early";
    EXPECT_TRUE(fs::is_empty(folder.path())) << "the folder of the outputs holds nothing";
}

// The picture thread meets an error that nothing expects (the event loop's hook
// throws on its first progress post): the reading thread stops too.
TEST(ConversionStopTest, AnUnexpectedErrorOfThePictureThreadStopsTheReading) {
    const std::string clip = makeClip("stop.mp4", smallFisheye(2, kSine, kX264 + " -c:a aac -shortest"));
    ASSERT_FALSE(clip.empty());
    TempDir folder("conversion_picture_thread_error");
    std::shared_ptr<TransFormatModel> model = TransFormatModel::initWithCfish(nullptr);
    auto thrown = std::make_shared<std::atomic<bool>>(false);
    platform::MainQueue::shared().setWaker([thrown] {
        if (!thrown->exchange(true)) {
            throw std::runtime_error("the event loop is gone");
        }
    });
    const Outcome outcome = convert(clip, kSphere, folder, model);
    platform::MainQueue::shared().setWaker(nullptr);

    ASSERT_TRUE(thrown->load());
    EXPECT_EQ(outcome.recorder->ends(), std::vector<bool>{false});
    EXPECT_TRUE(contains(outcome.logged, "The conversion stopped on an unexpected error: the event loop is gone"))
        << outcome.logged;
    EXPECT_TRUE(contains(outcome.logged, "Error occurred."));
    EXPECT_LT(model->frameIndex(), 60) << "the reading thread read on to the end";
    // Like every other failure it keeps what was written, with its index.
    EXPECT_FALSE(probeStreams(outcome.output).empty()) << "the trailer was written";
}

// The encoder thread meets an error that nothing expects (the muxer throws):
// its reason reaches the log, as the picture thread's does.
TEST(ConversionStopTest, AnUnexpectedErrorOfTheEncoderThreadIsReportedWithItsReason) {
    const std::string clip = makeClip("stop.mp4", smallFisheye(2, kSine, kX264 + " -c:a aac -shortest"));
    ASSERT_FALSE(clip.empty());
    TempDir folder("conversion_encoder_thread_error");
    Outcome outcome;
    {
        const write_refusal::Refusal throwing(write_refusal::Write::VideoPacketThrowing);
        outcome = convert(clip, kSphere, folder);
        ASSERT_EQ(throwing.packetsRefused(), 1);
    }
    EXPECT_EQ(outcome.recorder->ends(), std::vector<bool>{false});
    EXPECT_TRUE(contains(outcome.logged, "The conversion stopped on an unexpected error: the muxer is gone"))
        << outcome.logged;
    EXPECT_TRUE(contains(outcome.logged, "Error occurred."));
}

// The model lives on in its window after a conversion: the next conversion
// into the same names, from another window or process, must not find them busy.
TEST(ConversionEndTest, AnEndedConversionLetsItsOutputNamesGo) {
    const std::string clip = makeClip("progress.mp4", smallFisheye(2, kSine, kX264 + " -c:a aac -shortest"));
    ASSERT_FALSE(clip.empty());
    for (const bool isAddSphere : {false, true}) {
        SCOPED_TRACE(isAddSphere ? "with the metadata step" : "without the metadata step");
        TempDir folder("conversion_names_go");
        const std::shared_ptr<TransFormatModel> model = TransFormatModel::initWithCfish(nullptr);
        const Outcome outcome = convert(clip, kSphere, folder, model, isAddSphere);
        ASSERT_EQ(outcome.recorder->ends(), std::vector<bool>{true}) << outcome.logged;
        OutputNameHold next;
        EXPECT_EQ(next.acquire(outcome.output), OutputNameHold::Outcome::Held);
    }
}

// The mode has a public setter: changed mid-run, it changes nothing of the run.
TEST(ConversionProjectionTest, TheProjectionStaysTheOneTheConversionStartedWith) {
    const std::string clip = makeClip("progress.mp4", smallFisheye(2, kSine, kX264 + " -c:a aac -shortest"));
    ASSERT_FALSE(clip.empty());
    TempDir folder("conversion_projection");
    std::shared_ptr<TransFormatModel> model = TransFormatModel::initWithCfish(nullptr);
    auto recorder = std::make_shared<CallbackRecorder>();
    // The model holds its delegate: a weak reference back, or neither is ever freed.
    recorder->onProgress = [weak = std::weak_ptr<TransFormatModel>(model)](double) {
        if (auto running = weak.lock()) {
            running->setMode(kCylinder);
        }
    };
    const Outcome outcome = convert(clip, kSphere, folder, model, false, recorder);

    ASSERT_EQ(outcome.recorder->ends(), std::vector<bool>{true}) << outcome.logged;
    ASSERT_EQ(model->mode(), kCylinder) << "the mode was changed while the conversion ran";
    EXPECT_EQ(outcome.output, folder.file("clip_Sphere.mp4"));
    EXPECT_FALSE(contains(outcome.printed, "Error converting video frame")) << outcome.printed;
    expectSoundOutput(clip, outcome.output, Layout{{0, 1}, 0, 216, 108});
}

struct WriteFailureCase {
    const char* name;
    // The file-size limit, from the size of the whole intermediate file.
    std::uintmax_t (*limit)(std::uintmax_t wholeSize);
    const char* message;  // where the failure shows
    const char* absent;   // what must not show: the other place a failure is caught
};
void PrintTo(const WriteFailureCase& c, std::ostream* os) { *os << c.name; }

// Runs in the death test's child: the limit holds for the whole process, which
// then exits 0 when the conversion failed as it must.
[[noreturn]] void convertUnderFileSizeLimit(const WriteFailureCase& c, const std::string& clip,
                                            const TempDir& folder, std::uintmax_t limit) {
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG instead of ending the process
    rlimit fileSize{};
    getrlimit(RLIMIT_FSIZE, &fileSize);
    fileSize.rlim_cur = static_cast<rlim_t>(limit);
    if (setrlimit(RLIMIT_FSIZE, &fileSize) != 0) {
        std::fprintf(stderr, "setrlimit failed\n");
        std::_Exit(2);
    }
    const Outcome outcome = convert(clip, kSphere, folder, nullptr, true);
    const std::string all = outcome.printed + outcome.logged;
    std::string faults;
    if (outcome.recorder->ends() != std::vector<bool>{false}) {
        faults += "FAULT: the end callback must report failure, once\n";
    }
    if (!contains(outcome.logged, "Error occurred.")) {
        faults += "FAULT: no \"Error occurred.\" in the log\n";
    }
    if (occurrences(all, c.message) != 1) {
        faults += std::string("FAULT: \"") + c.message + "\" must show once: nothing is written after a failure\n";
    }
    if (contains(all, c.absent)) {
        faults += std::string("FAULT: \"") + c.absent + "\" shown\n";
    }
    if (fs::exists(folder.file("clip_Sphere_360.mp4"))) {
        faults += "FAULT: the final _360 file appeared\n";
    }
    // Without its trailer the file has no index: no player could play it.
    if (fs::exists(outcome.output)) {
        faults += "FAULT: the unfinished intermediate file stayed\n";
    }
    if (!contains(outcome.logged, "could not be finished and cannot be played; it is removed.")) {
        faults += "FAULT: no line says that the unfinished file is removed\n";
    }
    std::error_code error;
    std::fprintf(stderr, "%s%s", all.c_str(), faults.c_str());
    std::fflush(stderr);
    fs::remove_all(folder.path(), error);  // _Exit runs no destructor
    std::_Exit(faults.empty() ? 0 : 1);
}

class ConversionWriteFailureDeathTest : public testing::TestWithParam<WriteFailureCase> {};

// A full disk, played by a file-size limit, on a video without audio: every
// write that fails is the video's, or the trailer's.
TEST_P(ConversionWriteFailureDeathTest, FailsWithoutAFinalFile) {
    // The child starts afresh rather than forking a process with threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const WriteFailureCase& c = GetParam();
    // Noise makes the panorama's file (about 320 KB) outgrow FFmpeg's output
    // buffer of 256 KiB, so writes reach the file before the trailer.
    const std::string noise = "nullsrc=size=432x216:rate=30:duration=1,geq=lum=random(1)*255:cb=128:cr=128";
    const std::string clip =
        makeClip("noise.mp4", "-f lavfi -i " + quoted(noise) + " -vf " + fisheyeFilter(384, 216, 216) + " " + kX264);
    ASSERT_FALSE(clip.empty());
    std::uintmax_t wholeSize = 0;
    {
        TempDir whole("conversion_write_whole");  // gone before the child could leave it behind
        const Outcome unlimited = convert(clip, kSphere, whole);
        ASSERT_EQ(unlimited.recorder->ends(), std::vector<bool>{true}) << unlimited.logged;
        wholeSize = fs::file_size(unlimited.output);
    }
    const std::uintmax_t limit = c.limit(wholeSize);

    TempDir folder(std::string("conversion_write_") + c.name);
    EXPECT_EXIT(convertUnderFileSizeLimit(c, clip, folder, limit), testing::ExitedWithCode(0), c.message)
        << "limit " << limit << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Limits, ConversionWriteFailureDeathTest,
    testing::Values(
        // The first buffer of pictures that reaches the file is cut.
        WriteFailureCase{"DuringThePictures", [](std::uintmax_t whole) { return whole / 4; },
                         "video - av_interleaved_write_frame: File too large",
                         "Could not finish the output file"},
        // Every picture fits; the index that the trailer writes last does not.
        WriteFailureCase{"AtTheTrailer", [](std::uintmax_t whole) { return whole - 256; },
                         "Could not finish the output file: File too large", "video - av_interleaved_write_frame"}),
    [](const testing::TestParamInfo<WriteFailureCase>& info) { return std::string(info.param.name); });

TEST(ConversionMetadataTest, SphereWithMetadataLeavesOnlyTheFinalFile) {
    // The build stages the Framework resource for this executable: without it the case cannot run.
    const std::optional<std::string> framework = platform::Bundle::mainBundle().pathForResource("Framework");
    ASSERT_TRUE(framework && fs::exists(fs::path(*framework) / "metadata_utils.py"))
        << "no metadata_utils.py in the Framework resource";
    const std::string clip = makeClip("metadata.mp4", smallFisheye(1, kSine, kX264 + " -c:a aac -shortest"));
    ASSERT_FALSE(clip.empty());
    TempDir folder("conversion_metadata");
    std::shared_ptr<TransFormatModel> model = TransFormatModel::initWithCfish(nullptr);
    const Outcome outcome = convert(clip, kSphere, folder, model, true);

    ASSERT_EQ(outcome.recorder->ends(), std::vector<bool>{true}) << outcome.logged;
    const std::string final = model->savePath360().value_or(std::string());
    EXPECT_EQ(final, folder.file("clip_Sphere_360.mp4"));
    EXPECT_FALSE(fs::exists(outcome.output)) << "the intermediate file is removed";
    bool spherical = false;
    for (const Fields& section : probeSections(final, "-show_streams")) {
        const auto type = section.find("side_data_type");
        spherical = spherical || (type != section.end() && type->second == "Spherical Mapping");
    }
    EXPECT_TRUE(spherical);
    expectSoundOutput(clip, final, Layout{{0, 1}, 0, 216, 108});
}

}  // namespace
