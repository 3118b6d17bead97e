// The pictures of a whole conversion against a reference made here: every
// input picture decoded, unwrapped through the fisheye module directly and
// converted to I420, compared with the output's picture at the same place.
// Only x264's loss lies between the two; a picture torn between two inputs,
// or one out of place, falls far below it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "ConversionFixtures.h"
#include "ConversionRun.h"
#include "TestSupport.h"
#include "fisheye/FisheyeHelper.h"
#include "pipeline/FFmpegPointers.h"
#include "pipeline/RgbScaler.h"

namespace {

using namespace conversion_test;
using pipeline_test::TempDir;

// x264 at this project's settings keeps every picture of this clip above 45 dB;
// pictures torn between two inputs fall to 21-26 dB.
constexpr double kMinimumPsnr = 35.0;

// Calls `take` with every picture of the first video stream in presentation
// order; false when the file cannot be decoded to its end.
bool decodePictures(const std::string& path, const std::function<void(const AVFrame&)>& take) {
    AVFormatContext* opened = nullptr;
    if (avformat_open_input(&opened, path.c_str(), nullptr, nullptr) < 0) {
        return false;
    }
    const ffmpeg::InputContextPtr input(opened);
    if (avformat_find_stream_info(input.get(), nullptr) < 0) {
        return false;
    }
    const AVCodec* codec = nullptr;
    const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (index < 0) {
        return false;
    }
    const ffmpeg::CodecContextPtr decoder(avcodec_alloc_context3(codec));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), input->streams[index]->codecpar) < 0 ||
        avcodec_open2(decoder.get(), codec, nullptr) < 0) {
        return false;
    }
    const ffmpeg::PacketPtr packet(av_packet_alloc());
    const ffmpeg::FramePtr frame(av_frame_alloc());
    const auto receive = [&] {
        int result = 0;
        while ((result = avcodec_receive_frame(decoder.get(), frame.get())) >= 0) {
            take(*frame);
            av_frame_unref(frame.get());
        }
        return result == AVERROR(EAGAIN) || result == AVERROR_EOF;
    };
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        const bool sent = packet->stream_index != index || avcodec_send_packet(decoder.get(), packet.get()) >= 0;
        av_packet_unref(packet.get());
        if (!sent || !receive()) {
            return false;
        }
    }
    return avcodec_send_packet(decoder.get(), nullptr) >= 0 && receive();
}

// The picture's three planes, packed, as OpenCV's I420 matrix holds them.
cv::Mat packedI420(const AVFrame& picture) {
    cv::Mat i420(picture.height * 3 / 2, picture.width, CV_8UC1);
    std::uint8_t* to = i420.data;
    for (int plane = 0; plane < 3; ++plane) {
        const int rows = plane == 0 ? picture.height : picture.height / 2;
        const int columns = plane == 0 ? picture.width : picture.width / 2;
        for (int row = 0; row < rows; ++row) {
            std::memcpy(to, picture.data[plane] + static_cast<std::ptrdiff_t>(row) * picture.linesize[plane],
                        static_cast<std::size_t>(columns));
            to += columns;
        }
    }
    return i420;
}

// Each input picture as the conversion should encode it: RGB24 as scaler 1
// makes it, unwrapped, without an odd last column or row, in I420.
std::vector<cv::Mat> expectedPictures(const std::string& input, int projectionType) {
    std::vector<cv::Mat> pictures;
    ffmpeg::ScalerPtr scaler;
    const bool decoded = decodePictures(input, [&](const AVFrame& picture) {
        scaler.reset(sws_getCachedContext(scaler.release(), picture.width, picture.height,
                                          static_cast<AVPixelFormat>(picture.format), picture.width,
                                          picture.height, AV_PIX_FMT_RGB24, SWS_FAST_BILINEAR, nullptr, nullptr,
                                          nullptr));
        cv::Mat rgb = ffmpeg::makePackedRgb24(picture.width, picture.height);
        std::uint8_t* const planes[4] = {rgb.data, nullptr, nullptr, nullptr};
        const int linesizes[4] = {static_cast<int>(rgb.step), 0, 0, 0};
        sws_scale(scaler.get(), picture.data, picture.linesize, 0, picture.height, planes, linesizes);
        const cv::Mat panorama = fisheyeUnwrap(rgb, projectionType, false, 0, 1.0f, cvPoint2D32f(0, 0));
        cv::Mat i420;
        cv::cvtColor(panorama(cv::Rect(0, 0, panorama.cols / 2 * 2, panorama.rows / 2 * 2)), i420,
                     cv::COLOR_RGB2YUV_I420);
        pictures.push_back(i420);
    });
    return decoded ? pictures : std::vector<cv::Mat>();
}

struct PictureCase {
    const char* name;
    double mode;
    int projectionType;  // of fisheyeUnwrap
    const char* clip;
    std::string arguments;  // for ffmpeg, without the output file
};
void PrintTo(const PictureCase& c, std::ostream* os) { *os << c.name; }

class ConversionPicturesTest : public testing::TestWithParam<PictureCase> {};

TEST_P(ConversionPicturesTest, EveryPictureIsTheUnwrapOfItsInputPicture) {
    const PictureCase& c = GetParam();
    const std::string clip = makeClip(c.clip, c.arguments);
    ASSERT_FALSE(clip.empty());
    TempDir folder(std::string("conversion_pictures_") + c.name);
    const Outcome outcome = convert(clip, c.mode, folder);
    ASSERT_EQ(outcome.recorder->ends(), std::vector<bool>{true}) << outcome.logged;

    const std::vector<cv::Mat> expected = expectedPictures(clip, c.projectionType);
    ASSERT_EQ(expected.size(), 30u);
    std::size_t index = 0;
    double lowest = std::numeric_limits<double>::infinity();
    ASSERT_TRUE(decodePictures(outcome.output, [&](const AVFrame& picture) {
        ASSERT_LT(index, expected.size()) << "more pictures than the input has";
        const cv::Mat converted = packedI420(picture);
        const cv::Mat& reference = expected[index];
        ASSERT_EQ(converted.size(), reference.size()) << "picture " << index;
        const double psnr = cv::PSNR(converted, reference);
        EXPECT_GT(psnr, kMinimumPsnr) << "picture " << index;
        lowest = std::min(lowest, psnr);
        ++index;
    }));
    EXPECT_EQ(index, expected.size()) << "pictures in the output";
    RecordProperty("lowest_psnr", std::to_string(lowest));
}

// B-frames: the decoder gives pictures in another order than it reads packets.
const std::string kPictures =
    fisheyePattern(512, 1) + " -vf " + fisheyeFilter(960, 512, 512) + " " + kX264 + " -bf 3";
// A frame 259 high: a 259x129 sphere and a 259x192 cylinder, encoded 258x128 and 258x192.
const std::string kOddPictures = fisheyePattern(259, 1) + " -vf format=yuv444p," + fisheyeFilter(480, 259, 259) +
                                 " -c:v libx264 -pix_fmt yuv444p -bf 3";

INSTANTIATE_TEST_SUITE_P(
    Projections, ConversionPicturesTest,
    testing::Values(PictureCase{"Sphere", kSphere, 1, "pictures.mp4", kPictures},
                    PictureCase{"Cylinder", kCylinder, 2, "pictures.mp4", kPictures},
                    PictureCase{"OddSphere", kSphere, 1, "oddpictures.mp4", kOddPictures},
                    PictureCase{"OddCylinder", kCylinder, 2, "oddpictures.mp4", kOddPictures}),
    [](const testing::TestParamInfo<PictureCase>& info) { return std::string(info.param.name); });

}  // namespace
