// Bench tool: the pictures our conversion hands to its encoder, written raw, so
// that x264 alone can be timed on exactly those frames (the limit row of
// bench/compare.sh).
//
//   dump_panorama INPUT --mode sphere|cylinder OUTPUT.yuv
//
// Decodes the video stream the conversion converts (the last one that is not a
// cover picture), scales every picture to RGB24 with the conversion's own
// scaler 1, unwraps it with fisheyeUnwrap, drops an odd last column or row as
// the conversion does, converts it with cv::cvtColor to I420 and appends the
// planes to OUTPUT (yuv420p, packed rows). Prints
// "WIDTHxHEIGHT FRAMES RATE" on success. Pictures of another size or format
// than the first are refused: the synthetic clips have none.

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "fisheye/FisheyeHelper.h"
#include "pipeline/EvenPanorama.h"
#include "pipeline/FFmpegError.h"
#include "pipeline/FFmpegPointers.h"
#include "pipeline/RgbScaler.h"

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

class PanoramaDump {
public:
    PanoramaDump(int type, std::FILE* output) : type_(type), output_(output) {}

    bool open(const char* path) {
        AVFormatContext* input = nullptr;
        if (avformat_open_input(&input, path, nullptr, nullptr) < 0) {
            return fail("cannot open the input");
        }
        input_.reset(input);
        if (avformat_find_stream_info(input, nullptr) < 0) {
            return fail("cannot read the input's stream information");
        }
        for (unsigned index = 0; index < input->nb_streams; ++index) {
            const AVStream& stream = *input->streams[index];
            if (stream.codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
                (stream.disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
                videoIndex_ = static_cast<int>(index);
            }
        }
        if (videoIndex_ < 0) {
            return fail("the input has no video stream");
        }
        const AVStream& stream = *input->streams[videoIndex_];
        const bool averageKnown = stream.avg_frame_rate.num > 0 && stream.avg_frame_rate.den > 0;
        frameRate_ = averageKnown ? stream.avg_frame_rate : stream.r_frame_rate;
        const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
        if (codec == nullptr) {
            return fail("no decoder for the video stream");
        }
        decoder_.reset(avcodec_alloc_context3(codec));
        if (!decoder_ || avcodec_parameters_to_context(decoder_.get(), stream.codecpar) < 0) {
            return fail("cannot set up the decoder");
        }
        decoder_->pkt_timebase = stream.time_base;
        decoder_->thread_count = 0;  // decoded pictures do not depend on the thread count
        if (avcodec_open2(decoder_.get(), codec, nullptr) < 0) {
            return fail("cannot open the decoder");
        }
        packet_.reset(av_packet_alloc());
        picture_.reset(av_frame_alloc());
        return packet_ && picture_ ? true : fail("out of memory");
    }

    // Every picture of the video stream, the decoder's last ones included.
    bool run() {
        int result = 0;
        while ((result = av_read_frame(input_.get(), packet_.get())) >= 0) {
            const bool ours = packet_->stream_index == videoIndex_ && packet_->size > 0;
            const bool sent = !ours || avcodec_send_packet(decoder_.get(), packet_.get()) >= 0;
            av_packet_unref(packet_.get());
            if (!sent) {
                return fail("a video packet does not decode");
            }
            if (ours && !receivePictures()) {
                return false;
            }
        }
        if (result != AVERROR_EOF) {
            return fail(("reading stopped: " + ffmpeg::errorText(result)).c_str());
        }
        return avcodec_send_packet(decoder_.get(), nullptr) >= 0 && receivePictures();
    }

    void report() const { std::printf("%dx%d %d %d/%d\n", width_, height_, frames_, frameRate_.num, frameRate_.den); }

private:
    bool receivePictures() {
        for (;;) {
            const int result = avcodec_receive_frame(decoder_.get(), picture_.get());
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
                return true;
            }
            if (result < 0) {
                return fail("a picture does not decode");
            }
            const bool written = writePanorama(*picture_);
            av_frame_unref(picture_.get());
            if (!written) {
                return false;
            }
        }
    }

    bool writePanorama(const AVFrame& picture) {
        if (!scaler_) {
            scaler_ = ffmpeg::makeRgb24Scaler(picture);
            if (!scaler_) {
                return fail("cannot set up the RGB24 scaler");
            }
            rgb_ = ffmpeg::makePackedRgb24(picture.width, picture.height);
            format_ = picture.format;
        }
        if (picture.width != rgb_.cols || picture.height != rgb_.rows || picture.format != format_) {
            return fail("the pictures change size or format");
        }
        std::uint8_t* const rgb[4] = {rgb_.data, nullptr, nullptr, nullptr};
        const int rgbLinesize[4] = {static_cast<int>(rgb_.step), 0, 0, 0};
        sws_scale(scaler_.get(), picture.data, picture.linesize, 0, picture.height, rgb, rgbLinesize);
        const cv::Mat panorama = evenPanorama(fisheyeUnwrap(rgb_, type_, false, 0, 1.0f, cvPoint2D32f(0, 0)));
        cv::cvtColor(panorama, i420_, cv::COLOR_RGB2YUV_I420);
        width_ = panorama.cols;
        height_ = panorama.rows;
        const std::size_t bytes = i420_.total() * i420_.elemSize();
        if (std::fwrite(i420_.data, 1, bytes, output_) != bytes) {
            return fail("cannot write the output");
        }
        ++frames_;
        return true;
    }

    static bool fail(const char* what) {
        std::fprintf(stderr, "dump_panorama: %s\n", what);
        return false;
    }

    int type_;
    std::FILE* output_;
    ffmpeg::InputContextPtr input_;
    ffmpeg::CodecContextPtr decoder_;
    ffmpeg::PacketPtr packet_;
    ffmpeg::FramePtr picture_;
    ffmpeg::ScalerPtr scaler_;
    int videoIndex_ = -1;
    int format_ = AV_PIX_FMT_NONE;
    AVRational frameRate_ = {0, 1};
    cv::Mat rgb_;
    cv::Mat i420_;
    int width_ = 0;
    int height_ = 0;
    int frames_ = 0;
};

int usage() {
    std::fprintf(stderr, "usage: dump_panorama INPUT --mode sphere|cylinder OUTPUT.yuv\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 || std::strcmp(argv[2], "--mode") != 0) {
        return usage();
    }
    const std::string mode = argv[3];
    if (mode != "sphere" && mode != "cylinder") {
        return usage();
    }
    FilePtr output(std::fopen(argv[4], "wb"));
    if (!output) {
        std::fprintf(stderr, "dump_panorama: cannot create %s\n", argv[4]);
        return 1;
    }
    // The conversion's projection types: 1 sphere, 2 cylinder.
    PanoramaDump dump(mode == "sphere" ? 1 : 2, output.get());
    try {
        if (!dump.open(argv[1]) || !dump.run()) {
            return 1;
        }
    } catch (const cv::Exception& error) {
        std::fprintf(stderr, "dump_panorama: %s\n", error.what());
        return 1;
    }
    if (std::fclose(output.release()) != 0) {
        std::fprintf(stderr, "dump_panorama: cannot finish %s\n", argv[4]);
        return 1;
    }
    dump.report();
    return 0;
}
