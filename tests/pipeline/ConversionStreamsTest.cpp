// Whole conversions checked stream by stream: the pictures keep their input
// times, copied packets theirs, every stream its tags and dispositions with the
// panorama as the default video, streams the muxer refuses are left out, the
// chapters and the recording's container tags reach the final file, and the
// one-conversion guard holds until the metadata step has finished.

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
#include <sstream>
#include <string>
#include <utility>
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

// A 3 s video at 25 fps that starts 8 s into a 12 s MPEG-TS saved as .mp4: the
// stream information sees none of its pictures, so FFmpeg's r_frame_rate is
// the time base's 90000. The progress total, the encoder and the last
// picture's length take the stream's own 25 fps.
TEST(ConversionLateVideoTest, TheStreamsOwnRateCountsWhereTheStreamInformationMissedIt) {
    const std::string video = makeClip("late_video.mp4", "-f lavfi -i testsrc2=size=432x216:rate=25:duration=3 -vf " +
                                                             kFisheye + " " + kX264);
    ASSERT_FALSE(video.empty());
    const std::string clip = makeClip("late.mp4", "-f lavfi -i sine=duration=12 -itsoffset 8 -i " + quoted(video) +
                                                      " -map 1:v -map 0:a -c:v copy -c:a aac -f mpegts");
    ASSERT_FALSE(clip.empty());
    // The MPEG-TS program lists the stream too: the last section is the stream's own.
    const std::vector<Fields> inputs = probeSections(clip, "-select_streams v -show_entries stream=r_frame_rate");
    ASSERT_FALSE(inputs.empty());
    ASSERT_EQ(field(inputs.back(), "r_frame_rate"), "90000/1") << "the fixture no longer hides the rate";

    TempDir folder("streams_late_video");
    const auto model = TransFormatModel::initWithCfish(nullptr);
    const Outcome outcome = convert(clip, kSphere, folder, model);
    ASSERT_EQ(outcome.recorder->ends(), std::vector<bool>{true}) << outcome.logged;

    EXPECT_TRUE(contains(outcome.logged, "帧率 = 25.000000")) << outcome.logged;
    // 25 fps times the file's 12.0 s, less 5.
    EXPECT_EQ(model->totalFps(), 295);
    const std::vector<Fields> outputs = probeSections(
        outcome.output, "-count_frames -select_streams v -show_entries stream=nb_read_frames,duration,avg_frame_rate");
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(field(outputs[0], "nb_read_frames"), "75");
    EXPECT_NEAR(number(outputs[0], "duration"), 3.0, 1e-6) << "the last picture lasts 1/25 s";
    EXPECT_EQ(field(outputs[0], "avg_frame_rate"), "25/1");
}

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

// A chapter list in FFmpeg's metadata format: one chapter lies inside
// another, one in a 1/90000 time base runs past the clip's 2 s, one starts
// after it.
std::string chapterList() {
    const fs::path list = fs::path(CONVERSION_FIXTURE_DIR) / "chapters.txt";
    if (!fs::exists(list)) {
        fs::create_directories(list.parent_path());
        std::ofstream(list) << ";FFMETADATA1\n"
                               "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1200\ntitle=Arrival\n"
                               "[CHAPTER]\nTIMEBASE=1/1000\nSTART=500\nEND=900\ntitle=Inside the first\n"
                               "[CHAPTER]\nTIMEBASE=1/90000\nSTART=135045\nEND=450000\ntitle=Über den Fluss\n"
                               "[CHAPTER]\nTIMEBASE=1/1000\nSTART=6000\nEND=7000\ntitle=After the end\n";
    }
    return list.string();
}

// Each chapter as ffprobe reads it: time base, start, end and title.
std::vector<std::string> chaptersOf(const std::string& path) {
    std::vector<std::string> chapters;
    for (const Fields& chapter : probeSections(path, "-show_chapters")) {
        chapters.push_back(field(chapter, "time_base") + " " + field(chapter, "start") + "-" + field(chapter, "end") +
                           " " + field(chapter, "TAG:title"));
    }
    return chapters;
}

std::vector<std::string> chapterTitles(const std::string& path) {
    std::vector<std::string> titles;
    for (const Fields& chapter : probeSections(path, "-show_chapters")) {
        titles.push_back(field(chapter, "TAG:title"));
    }
    return titles;
}

struct ChapterCase {
    const char* name;
    const char* file;  // its extension picks the container
};
void PrintTo(const ChapterCase& c, std::ostream* os) { *os << c.name; }

class ConversionChaptersTest : public testing::TestWithParam<ChapterCase> {};

// The final file, after the metadata step, has the chapters that FFmpeg's own
// remux of the input gets: same times in the MP4's time base, same titles,
// those past the end kept.
TEST_P(ConversionChaptersTest, TheFinalFileKeepsTheChaptersAsARemuxWould) {
    const ChapterCase& c = GetParam();
    const std::string clip =
        makeClip(c.file, smallFisheye(2, "-i " + quoted(chapterList()), kX264 + " -map 0 -map_chapters 1"));
    ASSERT_FALSE(clip.empty());
    const std::string remuxed =
        makeClip(std::string("remux_") + c.name + ".mp4", "-i " + quoted(clip) + " -map 0:v -c copy");
    ASSERT_FALSE(remuxed.empty());
    TempDir folder(std::string("streams_chapters_") + c.name);
    const Outcome outcome = convert(clip, kSphere, folder, nullptr, true);
    ASSERT_EQ(outcome.recorder->ends(), std::vector<bool>{true}) << outcome.logged;

    ASSERT_EQ(chapterTitles(clip).size(), 4u);
    EXPECT_EQ(chaptersOf(outcome.final), chaptersOf(remuxed));
    EXPECT_EQ(chapterTitles(outcome.final), chapterTitles(clip));
}

INSTANTIATE_TEST_SUITE_P(
    Containers, ConversionChaptersTest,
    testing::Values(ChapterCase{"Mp4", "chapters.mp4"},
                    // Matroska counts chapter times in nanoseconds.
                    ChapterCase{"Matroska", "chapters.mkv"}),
    [](const testing::TestParamInfo<ChapterCase>& info) { return std::string(info.param.name); });

// A reader's view of a file's tags: name and value, in its own order.
using ReadTags = std::vector<std::pair<std::string, std::string>>;

// exiftool's view of a file: each "-Group:Tag=value" line of -args, numbers
// unformatted; the group goes into `groups`, one for each tag, when asked for.
ReadTags exifTags(const std::string& path, std::vector<std::string>* groups = nullptr) {
    const CommandResult listed =
        runCommand(std::string(EXIFTOOL_EXECUTABLE) + " -args -a -G1 -n " + quoted(path) + " 2>/dev/null");
    ReadTags tags;
    std::istringstream lines(listed.output);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t colon = line.find(':');
        const std::size_t equals = line.find('=');
        if (line.rfind('-', 0) == 0 && colon != std::string::npos && equals != std::string::npos && colon < equals) {
            tags.emplace_back(line.substr(colon + 1, equals - colon - 1), line.substr(equals + 1));
            if (groups != nullptr) {
                groups->push_back(line.substr(1, colon - 1));
            }
        }
    }
    return tags;
}

// mediainfo's view: the "Name : value" lines of its General section.
ReadTags mediainfoTags(const std::string& path) {
    const CommandResult listed = runCommand(std::string(MEDIAINFO_EXECUTABLE) + " " + quoted(path) + " 2>/dev/null");
    ReadTags tags;
    std::istringstream lines(listed.output);
    std::string line;
    std::getline(lines, line);  // "General"
    while (std::getline(lines, line) && !line.empty()) {
        const std::size_t separator = line.find(" : ");
        if (separator != std::string::npos) {
            const std::size_t nameEnd = line.find_last_not_of(' ', separator);
            tags.emplace_back(line.substr(0, nameEnd + 1), line.substr(separator + 3));
        }
    }
    return tags;
}

// GStreamer's view: the "name: value" lines of the tags that
// gst-discoverer-1.0 -v lists for the whole file, under its properties.
ReadTags gstreamerTags(const std::string& path) {
    const CommandResult listed =
        runCommand(std::string(GST_DISCOVERER_EXECUTABLE) + " -v " + quoted(path) + " 2>/dev/null");
    ReadTags tags;
    std::istringstream lines(listed.output);
    std::string line;
    while (std::getline(lines, line) && line.rfind("  Tags:", 0) != 0) {
    }
    while (std::getline(lines, line) && line.rfind("      ", 0) == 0) {
        const std::size_t separator = line.find(": ");
        if (separator != std::string::npos) {
            tags.emplace_back(line.substr(6, separator - 6), line.substr(separator + 2));
        }
    }
    return tags;
}

// Every value a reader gives for the tag, whatever box it comes from.
std::vector<std::string> valuesOf(const ReadTags& tags, const std::string& name) {
    std::vector<std::string> values;
    for (const auto& [tag, value] : tags) {
        if (tag == name) {
            values.push_back(value);
        }
    }
    return values;
}

// Each expected tag is read, with that value alone.
void expectRead(const ReadTags& read, const ReadTags& expected, const std::string& reader) {
    for (const auto& [name, value] : expected) {
        const std::vector<std::string> values = valuesOf(read, name);
        EXPECT_FALSE(values.empty()) << reader << " " << name;
        for (const std::string& found : values) {
            EXPECT_EQ(found, value) << reader << " " << name;
        }
    }
}

struct ContainerTagsCase {
    const char* name;
    const char* file;
    std::string options;  // ffmpeg's container options and tags for the clip
    ReadTags probed;      // ffprobe's format tags of the final file
    ReadTags exif;        // exiftool's tags of the final file
    ReadTags mediainfo;   // mediainfo's General fields of the final file
    ReadTags gstreamer;   // GStreamer's tags of the final file
    bool readAsTheInput;  // mediainfo and GStreamer read those from the input too
    std::vector<std::string> notInExif;  // exiftool tags that the final file must not have
    double latitude;
    double longitude;
    std::string inputEncoder;  // must not reach the output; empty when the input names ours
};
void PrintTo(const ContainerTagsCase& c, std::ostream* os) { *os << c.name; }

class ConversionContainerTagsTest : public testing::TestWithParam<ContainerTagsCase> {};

// When, where and with what the video was recorded, and its title, reach the
// final file as ffprobe, exiftool, mediainfo and GStreamer read them; the
// input's brands and encoder do not, nor any key that the input had not.
TEST_P(ConversionContainerTagsTest, RecordingTagsReachTheFinalFile) {
    const ContainerTagsCase& c = GetParam();
    const std::string clip = makeClip(c.file, smallFisheye(1, "", kX264 + " " + c.options));
    ASSERT_FALSE(clip.empty());
    TempDir folder(std::string("streams_container_tags_") + c.name);
    const Outcome outcome = convert(clip, kCylinder, folder, nullptr, true);
    ASSERT_EQ(outcome.recorder->ends(), std::vector<bool>{true}) << outcome.logged;

    const std::vector<Fields> formats = probeSections(outcome.final, "-show_entries format_tags");
    ASSERT_EQ(formats.size(), 1u);
    const Fields& probed = formats[0];
    for (const auto& [key, value] : c.probed) {
        EXPECT_EQ(field(probed, "TAG:" + key), value) << "ffprobe " << key;
    }
    EXPECT_EQ(field(probed, "TAG:major_brand"), "isom") << "the brands are the MP4 muxer's";
    if (!c.inputEncoder.empty()) {
        EXPECT_NE(field(probed, "TAG:encoder"), c.inputEncoder);
    }

    std::vector<std::string> groups;
    const ReadTags tags = exifTags(outcome.final, &groups);
    expectRead(tags, c.exif, "exiftool");
    for (const std::string& brand : valuesOf(tags, "MajorBrand")) {
        EXPECT_EQ(brand, "isom") << "exiftool MajorBrand";
    }
    for (const std::string& name : c.notInExif) {
        EXPECT_TRUE(valuesOf(tags, name).empty()) << "exiftool " << name;
    }
    const std::vector<std::string> latitudes = valuesOf(tags, "GPSLatitude");
    const std::vector<std::string> longitudes = valuesOf(tags, "GPSLongitude");
    ASSERT_FALSE(latitudes.empty());
    ASSERT_FALSE(longitudes.empty());
    EXPECT_NEAR(std::stod(latitudes[0]), c.latitude, 1e-4);
    EXPECT_NEAR(std::stod(longitudes[0]), c.longitude, 1e-4);
    EXPECT_TRUE(contains(runCommand(std::string(EXIFTOOL_EXECUTABLE) + " -ee " + quoted(outcome.final)).output,
                         "Projection Type"))
        << "the spherical marks are still there";

    // A metadata key is a tag of its own: the output has none that the input had not.
    std::vector<std::string> inputGroups;
    const ReadTags inputTags = exifTags(clip, &inputGroups);
    for (std::size_t k = 0; k < tags.size(); ++k) {
        if (groups[k] != "Keys") {
            continue;
        }
        bool inInput = false;
        for (std::size_t j = 0; j < inputTags.size(); ++j) {
            inInput = inInput || (inputGroups[j] == "Keys" && inputTags[j].first == tags[k].first);
        }
        EXPECT_TRUE(inInput) << "exiftool Keys:" << tags[k].first << " is new";
    }

    expectRead(mediainfoTags(outcome.final), c.mediainfo, "mediainfo");
    expectRead(gstreamerTags(outcome.final), c.gstreamer, "GStreamer");
    if (c.readAsTheInput) {
        expectRead(mediainfoTags(clip), c.mediainfo, "mediainfo of the input");
        expectRead(gstreamerTags(clip), c.gstreamer, "GStreamer of the input");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, ConversionContainerTagsTest,
    testing::Values(
        // A camera's MOV: QuickTime's own user data strings (©mak, ©mod, ©xyz, ©nam), which
        // the output keeps as they are, with no iTunes list beside them to hide them from GStreamer.
        ContainerTagsCase{"CameraMov", "camera.mov",
                          "-f mov -metadata creation_time=2023-06-14T09:26:53Z -metadata location=+35.6586+139.7454/"
                          " -metadata make=Canon -metadata model=" + quoted("EOS R5") + " -metadata title=Tower",
                          {{"creation_time", "2023-06-14T09:26:53.000000Z"},
                           {"location", "+35.6586+139.7454/"},
                           {"make", "Canon"},
                           {"model", "EOS R5"},
                           {"title", "Tower"}},
                          {{"CreateDate", "2023:06:14 09:26:53"}, {"Make", "Canon"}, {"Model", "EOS R5"},
                           {"Title", "Tower"}, {"GPSCoordinates", "35.6586 139.7454"}},
                          {{"Movie name", "Tower"}, {"Make", "Canon"}, {"Model", "EOS R5"},
                           {"xyz", "+35.6586+139.7454/"}},
                          // GStreamer keeps ©xyz whole: 12 bytes and the 18 of the text.
                          {{"title", "Tower"}, {"device manufacturer", "Canon"}, {"device model", "EOS R5"},
                           {"QT atom", "buffer of 30 bytes"}},
                          true, {"LocationInformation"}, 35.6586, 139.7454, ""},
        // The same beside an artist and a comment, which QuickTime's user data has items for
        // too: they join the camera's, and GStreamer still reads them all.
        ContainerTagsCase{"CameraMovWithAComment", "camera_comment.mov",
                          "-f mov -metadata location=+35.6586+139.7454/ -metadata make=Canon -metadata model=" +
                              quoted("EOS R5") + " -metadata title=Tower -metadata artist=Ann -metadata comment=" +
                              quoted("Night walk"),
                          {{"location", "+35.6586+139.7454/"}, {"make", "Canon"}, {"model", "EOS R5"},
                           {"title", "Tower"}, {"artist", "Ann"}, {"comment", "Night walk"}},
                          {{"Make", "Canon"}, {"Model", "EOS R5"}, {"Title", "Tower"}, {"Artist", "Ann"},
                           {"Comment", "Night walk"}, {"GPSCoordinates", "35.6586 139.7454"}},
                          {{"Movie name", "Tower"}, {"Make", "Canon"}, {"Model", "EOS R5"}, {"Performer", "Ann"},
                           {"Comment", "Night walk"}, {"xyz", "+35.6586+139.7454/"}},
                          {{"title", "Tower"}, {"artist", "Ann"}, {"comment", "Night walk"},
                           {"device manufacturer", "Canon"}, {"device model", "EOS R5"}},
                          true, {"LocationInformation"}, 35.6586, 139.7454, ""},
        // A phone's MOV: Apple's metadata keys.
        ContainerTagsCase{"PhoneMov", "phone.mov",
                          "-f mov -movflags +use_metadata_tags -metadata creation_time=2023-06-14T09:26:53Z"
                          " -metadata com.apple.quicktime.make=Apple -metadata com.apple.quicktime.model=" +
                              quoted("iPhone 12 Pro") +
                              " -metadata com.apple.quicktime.software=16.5"
                              " -metadata com.apple.quicktime.creationdate=2023-06-14T11:26:53+0200"
                              " -metadata com.apple.quicktime.location.ISO6709=+48.8583+002.2945+035.000/"
                              " -metadata title=Eiffel",
                          // ffmpeg wrote the clip's creation_time as a key too, and ffprobe reads that text.
                          {{"creation_time", "2023-06-14T09:26:53Z"},
                           {"com.apple.quicktime.make", "Apple"},
                           {"com.apple.quicktime.model", "iPhone 12 Pro"},
                           {"com.apple.quicktime.software", "16.5"},
                           {"com.apple.quicktime.creationdate", "2023-06-14T11:26:53+0200"},
                           {"com.apple.quicktime.location.ISO6709", "+48.8583+002.2945+035.000/"},
                           {"title", "Eiffel"}},
                          {{"CreateDate", "2023:06:14 09:26:53"}, {"CreationDate", "2023:06:14 11:26:53+02:00"},
                           {"Make", "Apple"}, {"Model", "iPhone 12 Pro"}, {"Software", "16.5"}, {"Title", "Eiffel"}},
                          {{"title", "Eiffel"}, {"com.apple.quicktime.make", "Apple"},
                           {"com.apple.quicktime.model", "iPhone 12 Pro"}},
                          {{"datetime", "2023-06-14T09:26:53Z"}},
                          true, {}, 48.8583, 2.2945, ""},
        // An edited MP4: the iTunes list that FFmpeg's MP4 muxer writes by default, which holds
        // the title, the comment and the date and stays; the place, in a loci box, becomes ©xyz;
        // an encoding tool that names the editor.
        ContainerTagsCase{"EditedMp4", "edited.mp4",
                          "-metadata creation_time=2023-06-14T09:26:53Z -metadata location=-33.8568+151.2153/"
                          " -metadata title=Harbour -metadata comment=" + quoted("Ferry ride") +
                              " -metadata date=2023 -metadata encoding_tool=" + quoted("Clip Editor 3"),
                          {{"creation_time", "2023-06-14T09:26:53.000000Z"},
                           {"location", "-33.8568+151.2153/"},
                           {"title", "Harbour"},
                           {"comment", "Ferry ride"},
                           {"date", "2023"}},
                          // ContentCreateDate is the iTunes item; through metadata keys it would be DateTimeOriginal.
                          {{"CreateDate", "2023:06:14 09:26:53"}, {"Title", "Harbour"}, {"Comment", "Ferry ride"},
                           {"ContentCreateDate", "2023"}},
                          {{"Movie name", "Harbour"}, {"Comment", "Ferry ride"}, {"Recorded date", "2023"},
                           {"xyz", "-33.8568+151.2153/"}},
                          {{"title", "Harbour"}, {"comment", "Ferry ride"}, {"datetime", "2023"}},
                          false, {}, -33.8568, 151.2153, "Clip Editor 3"},
        // A MOV whose place is ISO 6709 text without an altitude, beside a comment that keeps the
        // iTunes list: the text stays as it is, byte for byte, and gains no altitude.
        ContainerTagsCase{"PlaceMov", "place.mov",
                          "-f mov -metadata location=+48.8584+002.2945/ -metadata comment=" + quoted("Night walk"),
                          {{"location", "+48.8584+002.2945/"}, {"comment", "Night walk"}},
                          {{"Comment", "Night walk"}, {"GPSCoordinates", "48.8584 2.2945"}},
                          {{"Comment", "Night walk"}, {"xyz", "+48.8584+002.2945/"}},
                          {{"comment", "Night walk"}},
                          true, {"LocationInformation", "GPSAltitude"}, 48.8584, 2.2945, ""},
        // An MP4 whose tags are metadata keys, with the place in a loci box beside them: the
        // demuxer's copy "location-eng" becomes no key. The make and the place become items.
        ContainerTagsCase{"KeysMp4", "keys.mp4",
                          "-movflags use_metadata_tags -metadata location=+48.8584+002.2945/ -metadata make=Canon",
                          {{"location", "+48.8584+002.2945/"}, {"make", "Canon"}},
                          {{"Make", "Canon"}},
                          {{"Make", "Canon"}, {"xyz", "+48.8584+002.2945/"}},
                          {{"device manufacturer", "Canon"}},
                          false, {}, 48.8584, 2.2945, ""},
        // The same beside a key that only metadata keys can carry: the output's keys.
        ContainerTagsCase{"KeysMp4BesideAnotherKey", "keys_more.mp4",
                          "-movflags use_metadata_tags -metadata location=+48.8584+002.2945/ -metadata make=Canon"
                          " -metadata com.apple.quicktime.software=16.5",
                          {{"location", "+48.8584+002.2945/"},
                           {"make", "Canon"},
                           {"com.apple.quicktime.software", "16.5"}},
                          {{"Make", "Canon"}, {"Software", "16.5"}},
                          {{"Make", "Canon"}, {"xyz", "+48.8584+002.2945/"}, {"com.apple.quicktime.software", "16.5"}},
                          {},
                          false, {}, 48.8584, 2.2945, ""}),
    [](const testing::TestParamInfo<ContainerTagsCase>& info) { return std::string(info.param.name); });

// Beside a cover picture, whose only box is the MP4 muxer's iTunes list, the
// tags that list holds stay, the make and the model go into QuickTime's user
// data, and those that have no box but metadata keys are logged out. The
// Matroska clip's picture attachment is a cover picture to FFmpeg.
TEST(ConversionCoverTagsTest, ACoverPictureKeepsTheItunesListAndTheOtherTagsAreLogged) {
    const std::string cover = makeClip("cover.png", "-f lavfi -i color=red:size=64x64 -frames:v 1");
    ASSERT_FALSE(cover.empty());
    const std::string clip =
        makeClip("covercamera.mkv", smallFisheye(1, "", kX264 + " -attach " + quoted(cover) +
                                                            " -metadata:s:t mimetype=image/png -metadata:s:t"
                                                            " filename=cover.png -metadata title=Tower"
                                                            " -metadata make=Canon -metadata model=" +
                                                            quoted("EOS R5") + " -metadata lens=" +
                                                            quoted("RF 5.2mm")));
    ASSERT_FALSE(clip.empty());
    TempDir folder("streams_cover_tags");
    const Outcome outcome = convert(clip, kSphere, folder, nullptr, true);
    ASSERT_EQ(outcome.recorder->ends(), std::vector<bool>{true}) << outcome.logged;

    EXPECT_EQ(occurrences(outcome.logged, "The tags LENS cannot be carried by the mp4 output beside its cover"
                                          " picture; they are left out."),
              1u)
        << outcome.logged;
    const std::vector<Fields> streams = probeStreams(outcome.final);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(field(streams[1], "codec_name"), "png");
    EXPECT_EQ(field(streams[1], "DISPOSITION:attached_pic"), "1");
    const std::vector<Fields> formats = probeSections(outcome.final, "-show_entries format_tags");
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(field(formats[0], "TAG:title"), "Tower");
    EXPECT_EQ(field(formats[0], "TAG:make"), "Canon");
    EXPECT_EQ(field(formats[0], "TAG:model"), "EOS R5");
    expectRead(exifTags(outcome.final), {{"Title", "Tower"}, {"Make", "Canon"}, {"Model", "EOS R5"}}, "exiftool");
    expectRead(mediainfoTags(outcome.final), {{"Movie name", "Tower"}, {"Make", "Canon"}, {"Model", "EOS R5"}},
               "mediainfo");
    expectRead(gstreamerTags(outcome.final), {{"title", "Tower"}}, "GStreamer");
}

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

// The conversion removes its held file with unlink(), std::filesystem::remove
// reaches the C library's remove(): these see the intermediate file go, at
// the very moment, then let the C library remove it.
extern "C" int remove(const char* path) noexcept {
    static const auto next = reinterpret_cast<int (*)(const char*)>(dlsym(RTLD_NEXT, "remove"));
    RemovalWatch::removing(path);
    return next(path);
}

extern "C" int unlink(const char* path) noexcept {
    static const auto next = reinterpret_cast<int (*)(const char*)>(dlsym(RTLD_NEXT, "unlink"));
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
    ASSERT_TRUE(guardedRemoval.has_value()) << "the intermediate was not removed through unlink() or remove()";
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
