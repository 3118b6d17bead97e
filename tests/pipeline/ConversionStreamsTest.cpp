// Whole conversions checked stream by stream: the pictures keep their input
// times, copied packets theirs, every stream its tags and dispositions with the
// panorama as the default video, streams the muxer refuses are left out, and
// the one-conversion guard holds until the metadata step has finished.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ConversionFixtures.h"
#include "ConversionRun.h"
#include "TestSupport.h"
#include "pipeline/FileModel.h"
#include "pipeline/TransFormatModel.h"
#include "services/BackgroundThread.h"
#include "services/MainQueue.h"

namespace {

using namespace conversion_test;
using pipeline_test::TempDir;

std::shared_ptr<FileModel> recordFor(const std::string& input, const TempDir& folder) {
    auto file = std::make_shared<FileModel>();
    file->setNAME(std::string("clip.mp4"));
    file->setFPATH(folder.path().string());
    file->setMovPath(input);
    return file;
}

std::string field(const Fields& fields, const std::string& key) {
    const auto found = fields.find(key);
    return found != fields.end() ? found->second : std::string("(none)");
}

// Presentation times in seconds of one stream's packets, in file order.
std::vector<double> packetTimes(const std::string& path, int streamIndex) {
    std::vector<double> times;
    for (const Fields& packet :
         probeSections(path, "-select_streams " + std::to_string(streamIndex) + " -show_entries packet=pts_time")) {
        times.push_back(number(packet, "pts_time"));
    }
    return times;
}

std::vector<Fields> streamsWithTags(const std::string& path) {
    return probeSections(path,
                         "-show_entries stream=index,codec_type,codec_name,width:stream_tags=language,handler_name"
                         ":stream_disposition=default,attached_pic");
}

// A 384x216 frame with a 216-pixel circle: sphere 216x108, cylinder 216x162.
const std::string kFisheye = fisheyeFilter(384, 216, 216);

struct TimingCase {
    const char* name;
    std::string arguments;
    const char* file;
    double mode;
    int audioStream;  // in input and output
};
void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

class ConversionTimingTest : public testing::TestWithParam<TimingCase> {};

// Every picture comes out at its input time to the microsecond, whatever rate
// the bitstream declares, and every copied packet at its own: the video stays
// with the audio.
TEST_P(ConversionTimingTest, PicturesAndCopiedPacketsKeepTheirInputTimes) {
    const TimingCase& c = GetParam();
    const std::string clip = makeClip(c.file, c.arguments);
    ASSERT_FALSE(clip.empty()) << "ffmpeg " << c.arguments;
    TempDir folder(std::string("streams_timing_") + c.name);
    const Outcome outcome = convert(clip, c.mode, folder);
    ASSERT_EQ(outcome.recorder->ends(), std::vector<bool>{true}) << outcome.logged;

    const std::vector<double> inPictures = frameTimes(clip, 0);
    const std::vector<double> outPictures = frameTimes(outcome.output, 0);
    ASSERT_GT(inPictures.size(), 10u);
    ASSERT_EQ(outPictures.size(), inPictures.size());
    int moved = 0;
    for (std::size_t k = 0; k < inPictures.size(); ++k) {
        if (std::fabs(outPictures[k] - inPictures[k]) > 2e-6) {
            ADD_FAILURE() << "picture " << k << " at " << outPictures[k] << " s instead of " << inPictures[k] << " s";
            if (++moved == 5) {
                break;
            }
        }
    }

    const std::vector<double> inAudio = packetTimes(clip, c.audioStream);
    const std::vector<double> outAudio = packetTimes(outcome.output, c.audioStream);
    ASSERT_FALSE(inAudio.empty());
    ASSERT_EQ(outAudio.size(), inAudio.size());
    for (std::size_t k = 0; k < inAudio.size(); ++k) {
        // Half a tick of the output's 1/44100, and ffprobe's six decimals.
        ASSERT_NEAR(outAudio[k], inAudio[k], 0.5 / 44100 + 1e-6) << "audio packet " << k;
    }
    EXPECT_EQ(packetHash(outcome.output, c.audioStream), packetHash(clip, c.audioStream));
}

const std::string kAudio = "-f lavfi -i sine=duration=0.8:sample_rate=44100";

INSTANTIATE_TEST_SUITE_P(
    Inputs, ConversionTimingTest,
    testing::Values(
        // A 24 fps stream (the H.264 timing says so) played at 60 fps from a 1/90000 track,
        // as phones record: FFmpeg's decoder reports a time base of 1/48.
        TimingCase{"H264DeclaringTwentyFourPlayedAtSixty",
                   fisheyePattern(216, 2) + " " + kAudio + " -vf " + quoted(kFisheye + ",settb=1/90000,setpts=N*1500") +
                       " -fps_mode passthrough -enc_time_base 1/90000 -c:v libx264 -pix_fmt yuv420p"
                       " -bsf:v h264_metadata=tick_rate=48 -video_track_timescale 90000 -c:a aac -shortest",
                   "retimed.mp4", kSphere, 1},
        // HEVC at 30 fps whose pictures come up to 4 ms early or late; the decoder's time base is 1/30.
        TimingCase{"HevcWithTimestampJitter",
                   fisheyePattern(216, 1) + " " + kAudio + " -vf " +
                       quoted(kFisheye + ",settb=1/90000,setpts=N*3000+floor(360*sin(N*1.7))") +
                       " -fps_mode passthrough -enc_time_base 1/90000 -c:v libx265 -x265-params log-level=error"
                       " -video_track_timescale 90000 -c:a aac -shortest",
                   "jitter.mp4", kCylinder, 1},
        // Matroska counts in milliseconds: the audio's time base is not the output's 1/44100.
        TimingCase{"MatroskaMilliseconds",
                   fisheyePattern(216, 1) + " " + kAudio + " -vf " + kFisheye +
                       " -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest",
                   "milliseconds.mkv", kSphere, 1}),
    [](const testing::TestParamInfo<TimingCase>& info) { return std::string(info.param.name); });

// Two video streams, two audio tracks and a subtitle track, each with its
// language and handler name; the first video and the first audio are the
// defaults. The converted (last) video must become the default.
std::string taggedStreams() {
    const fs::path subtitles = fs::path(CONVERSION_FIXTURE_DIR) / "hello.srt";
    if (!fs::exists(subtitles)) {
        fs::create_directories(subtitles.parent_path());
        std::ofstream(subtitles) << "1\n00:00:00,000 --> 00:00:00,800\nHello\n";
    }
    const std::string arguments =
        fisheyePattern(216, 1) + " " + fisheyePattern(240, 1) + " " + kAudio +
        " -f lavfi -i sine=duration=0.8:sample_rate=48000:frequency=880 -i " + quoted(subtitles.string()) +
        " -filter_complex " +
        quoted("[0:v]" + kFisheye + "[a];[1:v]" + fisheyeFilter(320, 240, 240) + "[b]") +
        " -map [a] -map [b] -map 2:a -map 3:a -map 4:s -c:v libx264 -pix_fmt yuv420p -c:a aac -c:s mov_text"
        " -metadata:s:v:0 language=deu -metadata:s:v:0 handler_name=" + quoted("Original lens") +
        " -metadata:s:v:1 language=spa -metadata:s:v:1 handler_name=" + quoted("Fisheye B") +
        " -metadata:s:a:0 language=eng -metadata:s:a:0 handler_name=" + quoted("English sound") +
        " -metadata:s:a:1 language=fra -metadata:s:a:1 handler_name=Son -metadata:s:s:0 language=eng"
        " -disposition:v:0 default -disposition:v:1 0 -disposition:a:0 default -disposition:a:1 0 -shortest";
    return makeClip("tagged.mp4", arguments);
}

TEST(ConversionStreamTagsTest, EveryStreamKeepsItsTagsAndThePanoramaIsTheDefaultVideo) {
    const std::string clip = taggedStreams();
    ASSERT_FALSE(clip.empty());
    TempDir folder("streams_tags");
    const Outcome outcome = convert(clip, kSphere, folder);
    ASSERT_EQ(outcome.recorder->ends(), std::vector<bool>{true}) << outcome.logged;

    const std::vector<Fields> inputs = streamsWithTags(clip);
    const std::vector<Fields> outputs = streamsWithTags(outcome.output);
    ASSERT_EQ(inputs.size(), 5u);
    ASSERT_EQ(outputs.size(), inputs.size());
    for (std::size_t j = 0; j < outputs.size(); ++j) {
        SCOPED_TRACE("stream " + std::to_string(j) + " (" + field(inputs[j], "codec_type") + ")");
        EXPECT_EQ(field(outputs[j], "codec_type"), field(inputs[j], "codec_type"));
        for (const char* tag : {"TAG:language", "TAG:handler_name"}) {
            EXPECT_EQ(field(outputs[j], tag), field(inputs[j], tag)) << tag;
        }
    }
    EXPECT_EQ(number(outputs[1], "width"), 240) << "stream 1 is the panorama";
    const char* const kDefault = "DISPOSITION:default";
    EXPECT_EQ(field(outputs[0], kDefault), "0") << "the copied original is no longer the default";
    EXPECT_EQ(field(outputs[1], kDefault), "1") << "the panorama is the default video";
    for (std::size_t j = 2; j < outputs.size(); ++j) {
        EXPECT_EQ(field(outputs[j], kDefault), field(inputs[j], kDefault)) << "stream " << j;
    }
}

// The spherical marks belong to the track that players show: the panorama.
TEST(ConversionStreamTagsTest, TheMetadataStepMarksThePanoramaTrackOnly) {
    const std::string clip = taggedStreams();
    ASSERT_FALSE(clip.empty());
    TempDir folder("streams_marks");
    const Outcome outcome = convert(clip, kCylinder, folder, nullptr, true);
    ASSERT_EQ(outcome.recorder->ends(), std::vector<bool>{true}) << outcome.logged;
    const std::vector<Fields> streams = probeSections(outcome.final, "-show_streams");
    ASSERT_EQ(streams.size(), 5u);
    for (std::size_t j = 0; j < streams.size(); ++j) {
        EXPECT_EQ(field(streams[j], "side_data_type") == "Spherical Mapping", j == 1)
            << "stream " << j << " (" << field(streams[j], "codec_type") << ", width "
            << field(streams[j], "width") << ")";
    }
}

struct RefusedStreamCase {
    const char* name;
    std::string audio;  // ffmpeg options for the audio stream
    const char* file;
    const char* leftOut;  // its log line
};
void PrintTo(const RefusedStreamCase& c, std::ostream* os) { *os << c.name; }

class ConversionRefusedStreamTest : public testing::TestWithParam<RefusedStreamCase> {};

// avformat_query_codec says yes to these, the MP4 muxer's header says no: the
// stream is left out like any other the output cannot carry.
TEST_P(ConversionRefusedStreamTest, IsLeftOutAndTheRestConverts) {
    const RefusedStreamCase& c = GetParam();
    const std::string clip = makeClip(c.file, fisheyePattern(216, 1) + " " + kAudio + " -vf " + kFisheye +
                                                  " -c:v libx264 -pix_fmt yuv420p " + c.audio + " -shortest");
    ASSERT_FALSE(clip.empty());
    TempDir folder(std::string("streams_refused_") + c.name);
    const Outcome outcome = convert(clip, kSphere, folder);
    EXPECT_EQ(outcome.recorder->ends(), std::vector<bool>{true}) << outcome.logged;
    EXPECT_EQ(occurrences(outcome.logged, c.leftOut), 1u) << outcome.logged;
    const std::vector<Fields> streams = probeStreams(outcome.output);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(field(streams[0], "codec_name"), "h264");
    EXPECT_EQ(frameTimes(outcome.output, 0).size(), 30u);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, ConversionRefusedStreamTest,
    testing::Values(
        // "FLAC in MP4 support is experimental"
        RefusedStreamCase{"Flac", "-c:a flac", "flac.mkv",
                          "Stream 1 (audio, codec flac) cannot be carried by the mp4 output; it is left out."},
        // "muxing mp3 at 8000hz is not standard"
        RefusedStreamCase{"Mp3AtEightKilohertz", "-ar 8000 -c:a libmp3lame", "mp3low.mkv",
                          "Stream 1 (audio, codec mp3) cannot be carried by the mp4 output; it is left out."}),
    [](const testing::TestParamInfo<RefusedStreamCase>& info) { return std::string(info.param.name); });

// Whether the one-conversion guard was held when the watched file was removed.
class RemovalWatch {
public:
    explicit RemovalWatch(std::string path) {
        std::lock_guard<std::mutex> lock(mutex());
        watched() = std::move(path);
        seen().reset();
    }
    ~RemovalWatch() {
        std::lock_guard<std::mutex> lock(mutex());
        watched().clear();
    }
    RemovalWatch(const RemovalWatch&) = delete;
    RemovalWatch& operator=(const RemovalWatch&) = delete;

    std::optional<bool> guardHeld() const {
        std::lock_guard<std::mutex> lock(mutex());
        return seen();
    }

    static void removing(const char* path) {
        std::lock_guard<std::mutex> lock(mutex());
        if (!watched().empty() && watched() == path) {
            seen() = TransFormatModel::isConversionRunning();
        }
    }

private:
    static std::mutex& mutex() {
        static std::mutex instance;
        return instance;
    }
    static std::string& watched() {
        static std::string instance;
        return instance;
    }
    static std::optional<bool>& seen() {
        static std::optional<bool> instance;
        return instance;
    }
};

}  // namespace

// std::filesystem::remove reaches the C library's remove(): this one sees the
// intermediate file go, at the very moment, then lets the C library remove it.
extern "C" int remove(const char* path) noexcept {
    static const auto next = reinterpret_cast<int (*)(const char*)>(dlsym(RTLD_NEXT, "remove"));
    RemovalWatch::removing(path);
    return next(path);
}

namespace {

// The guard is held until the end path has finished with the files: a start
// from the end callback is refused, and the intermediate file is removed
// before any start could be accepted.
TEST(ConversionGuardTest, WithTheMetadataStepANewStartWaitsUntilTheIntermediateIsRemoved) {
    const std::string clip = makeClip("guard.mp4", fisheyePattern(216, 0.5) + " -vf " + kFisheye +
                                                       " -c:v libx264 -pix_fmt yuv420p");
    ASSERT_FALSE(clip.empty());
    TempDir folder("streams_guard");
    TempDir other("streams_guard_other");
    const std::string intermediate = folder.file("clip_Sphere.mp4");
    const auto second = TransFormatModel::initWithCfish(nullptr);
    const auto delegate = std::make_shared<CallbackRecorder>();
    bool refusedFromTheEnd = false;
    bool intermediateAtTheEnd = false;
    delegate->onEnd = [&](bool) {
        intermediateAtTheEnd = fs::exists(intermediate);
        second->startTrans(recordFor(other.file("missing.mp4"), other), kSphere, false);
        refusedFromTheEnd = !second->inFilename().has_value();
    };
    Outcome outcome;
    std::optional<bool> guardedRemoval;
    {
        const RemovalWatch watch(intermediate);
        outcome = convert(clip, kSphere, folder, nullptr, true, delegate);
        guardedRemoval = watch.guardHeld();
    }
    delegate->onEnd = nullptr;

    EXPECT_EQ(outcome.recorder->ends(), std::vector<bool>{true}) << outcome.logged;
    EXPECT_TRUE(intermediateAtTheEnd) << "the end callback comes before the removal";
    EXPECT_TRUE(refusedFromTheEnd);
    ASSERT_TRUE(guardedRemoval.has_value()) << "the intermediate was not removed through remove()";
    EXPECT_TRUE(*guardedRemoval) << "the guard was released before the intermediate was removed";
    EXPECT_FALSE(fs::exists(intermediate));
    EXPECT_TRUE(fs::exists(outcome.final));

    const auto secondDelegate = std::make_shared<pipeline_test::RecordingDelegate>();
    second->setDelegate(secondDelegate);
    second->startTrans(recordFor(other.file("missing.mp4"), other), kSphere, false);
    platform::joinBackgroundThreads();
    EXPECT_EQ(secondDelegate->ends(), std::vector<bool>{false}) << "the next start runs: its input is missing";
}

}  // namespace
