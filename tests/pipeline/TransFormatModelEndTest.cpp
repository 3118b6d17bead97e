/*
 * Tests endOpenFile, the step that closes a conversion. The result code it is given decides what
 * the delegate hears, and the step closes and frees the input and output contexts, flushing an
 * output file but leaving an AVFMT_NOFILE muxer's I/O alone. Each test builds the model's state
 * directly through TransFormatModelTestAccess, using real libavformat contexts where closing
 * matters. The outcome is read from the recording delegate, the captured stderr and the files left
 * on disk.
 */
#include "pipeline/TransFormatModel.h"

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "TransFormatModelTestAccess.h"

namespace {

using pipeline_test::readFile;
using pipeline_test::RecordingDelegate;
using pipeline_test::TempDir;
using pipeline_test::writeFile;

// Counts non-overlapping matches: each search resumes past the end of the previous match, so "aa"
// in "aaa" counts 1.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// A real demuxing context: a 2 x 2 PPM picture opened by libavformat.
ffmpeg::InputContextPtr openPictureInput(const TempDir& folder) {
    const std::string path = folder.file("input.ppm");
    // The header gives width, height and maximum value. Twelve bytes follow because a binary PPM
    // holds 3 bytes per pixel and there are 2 x 2 pixels.
    if (!writeFile(path, std::string("P6\n2 2\n255\n") + std::string(12, '\x7f'))) {
        return nullptr;
    }
    AVFormatContext* context = nullptr;
    // A null format lets libavformat probe the file. On failure the function returns null rather
    // than throwing, so callers assert on it.
    if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0) {
        return nullptr;
    }
    return ffmpeg::InputContextPtr(context);
}

// An output context of `format` whose file at `path` is open, holding `text`
// written but not yet flushed.
ffmpeg::OutputContextPtr openOutput(const char* format, const std::string& path, const std::string& text) {
    AVFormatContext* context = nullptr;
    if (avformat_alloc_output_context2(&context, nullptr, format, path.c_str()) < 0) {
        return nullptr;
    }
    // Wrapped before avio_open, so the early return below does not leave the raw context unowned.
    ffmpeg::OutputContextPtr output(context);
    if (avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) {
        return nullptr;
    }
    // The bytes stay in the AVIOContext's buffer, which is why the close test finds the file empty
    // until endOpenFile closes it.
    avio_write(output->pb, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    return output;
}

struct ResultCase {
    int ret;
    bool success;
};

// Each case pairs a result code with the end it must produce. Zero, a positive value and
// AVERROR_EOF count as success; -1, AVERROR_UNKNOWN and AVERROR(EAGAIN) count as failure and log
// exactly one error line.
TEST(TransFormatModelEndTest, ResultCodeDecidesTheOutcome) {
    const ResultCase cases[] = {
        {0, true}, {17, true}, {AVERROR_EOF, true}, {-1, false}, {AVERROR_UNKNOWN, false}, {AVERROR(EAGAIN), false},
    };
    for (const ResultCase& c : cases) {
        TempDir folder("result");
        const auto model = TransFormatModel::initWithCfish(nullptr);
        const auto delegate = std::make_shared<RecordingDelegate>();
        model->setDelegate(delegate);
        TransFormatModelTestAccess access(*model);
        const std::string intermediate = folder.file("clip_Sphere.mp4");
        ASSERT_TRUE(writeFile(intermediate, "partial"));
        access.setPaths(intermediate, folder.file("clip_Sphere_360.mp4"));
        // With isAddSphere left clear, the metadata step's log line must never appear, and the
        // intermediate file must stay exactly as written whatever the code.
        access.setResult(c.ret);

        testing::internal::CaptureStderr();
        model->endOpenFile();
        const std::string log = testing::internal::GetCapturedStderr();

        EXPECT_EQ(delegate->ends(), std::vector<bool>{c.success}) << "ret " << c.ret;
        EXPECT_EQ(occurrences(log, "Error occurred."), c.success ? 0u : 1u) << "ret " << c.ret << ", log:\n" << log;
        EXPECT_EQ(occurrences(log, "导入成功1"), 0u) << "flag clear: no metadata step";
        EXPECT_EQ(readFile(intermediate), "partial") << "ret " << c.ret << ": the intermediate file stays";
        EXPECT_FALSE(TransFormatModel::isConversionRunning());
    }
}

// With the flag set, a failing result still skips the metadata step: the intermediate stays as
// written and nothing appears at the final path.
TEST(TransFormatModelEndTest, FailureWithTheFlagSetSkipsTheMetadataStep) {
    TempDir folder("failflag");
    const auto model = TransFormatModel::initWithCfish(nullptr);
    const auto delegate = std::make_shared<RecordingDelegate>();
    model->setDelegate(delegate);
    model->setIsAddSphere(true);
    TransFormatModelTestAccess access(*model);
    const std::string intermediate = folder.file("clip_Cylinder.mp4");
    ASSERT_TRUE(writeFile(intermediate, "partial"));
    access.setPaths(intermediate, folder.file("clip_Cylinder_360.mp4"));
    access.setResult(-1);

    testing::internal::CaptureStderr();
    model->endOpenFile();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(delegate->ends(), std::vector<bool>{false});
    EXPECT_EQ(occurrences(log, "导入成功1"), 0u) << log;
    EXPECT_EQ(readFile(intermediate), "partial");
    EXPECT_FALSE(pipeline_test::fs::exists(folder.file("clip_Cylinder_360.mp4")));
}

// With no delegate, ending with either result must not crash, and the running flag must be clear
// after each.
TEST(TransFormatModelEndTest, WithoutDelegateNothingIsSentAndNothingFails) {
    const auto model = TransFormatModel::initWithCfish(nullptr);
    TransFormatModelTestAccess access(*model);
    for (int result : {0, -1}) {
        access.setResult(result);
        model->endOpenFile();
        EXPECT_FALSE(TransFormatModel::isConversionRunning());
    }
}

// Uses real contexts: a demuxer on the PPM picture and an mp4 muxer whose written bytes are still
// buffered. Both must be released and the buffer flushed to disk.
TEST(TransFormatModelEndTest, ClosesTheInputAndTheOutputFileThenFreesTheOutput) {
    TempDir folder("close");
    const auto model = TransFormatModel::initWithCfish(nullptr);
    TransFormatModelTestAccess access(*model);
    ffmpeg::InputContextPtr input = openPictureInput(folder);
    ASSERT_TRUE(input) << "the PPM fixture must open";
    const std::string intermediate = folder.file("clip_Sphere.mp4");
    ffmpeg::OutputContextPtr output = openOutput("mp4", intermediate, "buffered bytes");
    ASSERT_TRUE(output);
    ASSERT_EQ(pipeline_test::fs::file_size(intermediate), 0u) << "the bytes wait in the output's buffer";
    access.setInput(std::move(input));
    access.setOutput(std::move(output));
    access.setResult(0);

    model->endOpenFile();
    EXPECT_FALSE(access.hasInput());
    EXPECT_FALSE(access.hasOutput());
    EXPECT_EQ(readFile(intermediate), "buffered bytes") << "closing the file flushes it";
}

// The null muxer sets AVFMT_NOFILE, so the model must free the context without running avio_close
// on the pb the test opened.
TEST(TransFormatModelEndTest, AnOutputFormatWithoutFileLeavesItsIoAlone) {
    TempDir folder("nofile");
    const auto model = TransFormatModel::initWithCfish(nullptr);
    TransFormatModelTestAccess access(*model);
    const std::string path = folder.file("side.bin");
    ffmpeg::OutputContextPtr output = openOutput("null", path, "still mine");
    ASSERT_TRUE(output);
    ASSERT_TRUE(output->oformat->flags & AVFMT_NOFILE) << "the null muxer has no file of its own";
    // The test owns this I/O context: the model must neither close nor flush it.
    AVIOContext* io = output->pb;
    access.setOutput(std::move(output));
    access.setResult(0);

    model->endOpenFile();
    EXPECT_FALSE(access.hasOutput());
    ASSERT_EQ(pipeline_test::fs::file_size(path), 0u) << "avio_close ran on an AVFMT_NOFILE output";
    // The test closes its own I/O context; only then do the buffered bytes reach the file, showing
    // the model never flushed them.
    avio_closep(&io);
    EXPECT_EQ(readFile(path), "still mine");
}

// The user data goes into the closed file before the end is judged: a file
// that refuses it (moov first, as faststart writes it) fails the conversion
// and stays as it was.
TEST(TransFormatModelEndTest, AnOutputThatRefusesTheUserDataFailsTheConversion) {
    using namespace std::string_literals;
    // Box layouts as they stand on disk. moovFirst puts moov ahead of mdat and must be refused;
    // moovLast ends with moov and must accept the user data.
    const std::string moovFirst = "\0\0\0\x10moov\0\0\0\x08udta\0\0\0\x08mdat"s;
    const std::string moovLast = "\0\0\0\x08mdat\0\0\0\x08moov"s;
    for (const std::string& file : {moovFirst, moovLast}) {
        const bool refused = file == moovFirst;
        TempDir folder("userdata");
        const auto model = TransFormatModel::initWithCfish(nullptr);
        const auto delegate = std::make_shared<RecordingDelegate>();
        model->setDelegate(delegate);
        TransFormatModelTestAccess access(*model);
        const std::string intermediate = folder.file("clip_Sphere.mp4");
        ASSERT_TRUE(writeFile(intermediate, file));
        access.setPaths(intermediate, folder.file("clip_Sphere_360.mp4"));
        MovieUserData data;
        data.items.push_back("\0\0\0\x11\xA9mak\0\x05\x55\xC4"s + "Canon");
        access.setMovieUserData(data);
        access.setResult(0);

        testing::internal::CaptureStderr();
        model->endOpenFile();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(delegate->ends(), std::vector<bool>{!refused}) << log;
        EXPECT_EQ(occurrences(log, "its moov box is not its last box"), refused ? 1u : 0u) << log;
        // A refused file is left byte for byte as written; an accepted one changes as the user
        // data goes in.
        EXPECT_EQ(readFile(intermediate) == file, refused);
    }
}

// A failure before any output existed: only the input is open. endOpenFile must release it and
// report the failure, and must do the same again when called a second time with nothing left.
TEST(TransFormatModelEndTest, AConversionThatNeverCreatedItsOutputEndsCleanly) {
    TempDir folder("early");
    const auto model = TransFormatModel::initWithCfish(nullptr);
    const auto delegate = std::make_shared<RecordingDelegate>();
    model->setDelegate(delegate);
    TransFormatModelTestAccess access(*model);
    ffmpeg::InputContextPtr input = openPictureInput(folder);
    ASSERT_TRUE(input);
    access.setInput(std::move(input));
    access.setResult(-1);

    model->endOpenFile();
    EXPECT_FALSE(access.hasInput());
    EXPECT_FALSE(access.hasOutput());
    EXPECT_EQ(delegate->ends(), std::vector<bool>{false});
    // Ending again with nothing open is harmless too.
    model->endOpenFile();
    EXPECT_EQ(delegate->ends(), (std::vector<bool>{false, false}));
}

}  // namespace
