// The picture thread unwraps what the reading thread scaled and converts it
// into an encoder frame; the encoder thread encodes and writes it. Two bounded
// hand-overs keep every picture in order and every stage busy.

#include "pipeline/TransFormatModelConversion.h"

#include <algorithm>
#include <cstdio>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "pipeline/FFmpegError.h"
#include "pipeline/RgbScaler.h"
#include "services/HugePages.h"

void TransFormatModel::Conversion::startPictureThreads() {
    inputVideoTimeBase_ = m_.ifmt_ctx->streams[m_.videoindex]->time_base;
    std::vector<ScaledPicture> slots(kScaledPictureSlots);
    for (ScaledPicture& slot : slots) {
        // Packed rows, as the RGB24 picture buffer has them.
        slot.rgb = ffmpeg::makePackedRgb24(setupWidth_, setupHeight_);
        platform::adviseHugePages(slot.rgb.data, slot.rgb.total() * slot.rgb.elemSize());
    }
    scaledPictures_ = std::make_unique<HandOverQueue<ScaledPicture>>(std::move(slots));
    encoderThread_ = std::thread(&Conversion::encodeConvertedPictures, this);
    pictureThread_ = std::thread(&Conversion::convertScaledPictures, this);
}

// Lets the threads finish what was handed over, then joins them; the
// unexpected error that stopped one of them, if any.
std::exception_ptr TransFormatModel::Conversion::finishPictureThreads() {
    scaledPictures_->finish();
    pictureThread_.join();  // it finishes the encoder thread's hand-over in turn
    encoderThread_.join();
    return pictureThreadError_ ? pictureThreadError_ : encoderThreadError_;
}

// For an end by an unexpected error: the threads drop what is left.
void TransFormatModel::Conversion::cancelPictureThreads() {
    if (scaledPictures_) {
        scaledPictures_->cancel();
    }
    if (encoderPictures_) {
        encoderPictures_->cancel();
    }
    for (std::thread* thread : {&pictureThread_, &encoderThread_}) {
        if (thread->joinable()) {
            thread->join();
        }
    }
}

// The picture thread's loop. The unwrap's tables and buffers are used from here
// alone once the frame loop runs. Whatever stops it stops the reading thread too.
void TransFormatModel::Conversion::convertScaledPictures() {
    try {
        while (const ScaledPicture* picture = scaledPictures_->takePublished()) {
            if (!convertScaledPicture(picture->rgb, picture->timestamp)) {
                scaledPictures_->cancel();  // the encoder thread has stopped on a failure
                return;
            }
        }
        encoderPictures_->finish();
    } catch (...) {
        pictureThreadError_ = std::current_exception();
        failure_.report(AVERROR_EXTERNAL);
        scaledPictures_->cancel();
        encoderPictures_->cancel();
    }
}

// Unwraps the slot's picture, gives the slot back, then converts the panorama
// into a free encoder frame for the encoder thread. False when that thread
// takes no more pictures.
bool TransFormatModel::Conversion::convertScaledPicture(const cv::Mat& rgb, std::int64_t timestamp) {
    std::fflush(stdout);
    cv::Mat panorama;
    try {
        panorama = unwrapRgb(rgb);
    } catch (const cv::Exception& error) {
        scaledPictures_->release();
        std::printf("Error converting video frame: %s\n", error.what());
        return true;
    }
    scaledPictures_->release();  // the picture lives on in the unwrap's buffers
    m_.postProgress();
    std::this_thread::yield();
    EncoderPicture* slot = encoderPictures_->takeFree();
    if (slot == nullptr) {
        return false;
    }
    try {
        convertIntoEncoderFrame(panorama, *slot->frame);
    } catch (const cv::Exception& error) {
        std::printf("Error converting video frame: %s\n", error.what());
        return true;  // the slot stays free for the next picture
    }
    slot->timestamp = timestamp;
    encoderPictures_->publish();
    ++picturesConverted_;
    return true;
}

// The encoder thread's loop: the encoder and the pictures' timestamps are used
// from here alone until it is joined.
void TransFormatModel::Conversion::encodeConvertedPictures() {
    try {
        while (const EncoderPicture* picture = encoderPictures_->takePublished()) {
            AVFrame& frame = *picture->frame;
            frame.pts = nextEncoderPts(picture->timestamp);
            encodeAndWrite(&frame);
            encoderPictures_->release();
            if (failure_.happened()) {
                encoderPictures_->cancel();
                return;
            }
        }
    } catch (...) {
        encoderThreadError_ = std::current_exception();
        failure_.report(AVERROR_EXTERNAL);
        encoderPictures_->cancel();
    }
}

// OpenCV writes the planes straight into the encoder frame, whose buffer is
// laid out as its I420 matrix.
void TransFormatModel::Conversion::convertIntoEncoderFrame(const cv::Mat& panorama, AVFrame& frame) {
    // The encoder may still hold a reference to the buffer of a picture sent before.
    if (!av_buffer_is_writable(frame.buf[0]) && !attachI420Buffer(frame)) {
        CV_Error(cv::Error::StsNoMem, "the encoder frame cannot be written");
    }
    cv::Mat i420(frame.height * 3 / 2, frame.width, CV_8UC1, frame.data[0]);
    // On a 3-channel picture OpenCV's RGBA2YUV_I420 (129) is this conversion: R, G, B in.
    cv::cvtColor(panorama, i420, cv::COLOR_RGB2YUV_I420);
    // A panorama of another size would have been given a matrix of its own.
    CV_Assert(i420.data == frame.data[0]);
}

// The picture's own timestamp in the encoder's time base, kept rising: x264
// refuses a timestamp that does not, which rounding to a coarser base can give.
// The input's streams are not read here: the demuxer may add one meanwhile.
std::int64_t TransFormatModel::Conversion::nextEncoderPts(std::int64_t timestamp) {
    std::int64_t pts = timestamp;
    if (pts != AV_NOPTS_VALUE) {
        pts = av_rescale_q(pts, inputVideoTimeBase_, m_.outVideoCodecCtx->time_base);
    } else if (lastPts_ != AV_NOPTS_VALUE) {
        pts = lastPts_ + std::max<std::int64_t>(frameDuration_, 1);
    } else {
        pts = 0;
    }
    if (lastPts_ != AV_NOPTS_VALUE && pts <= lastPts_) {
        pts = lastPts_ + 1;
    }
    lastPts_ = pts;
    return pts;
}

// Sends one picture (null: drain) and writes every packet the encoder gives
// back, until the first failure.
void TransFormatModel::Conversion::encodeAndWrite(const AVFrame* frame) {
    int result = avcodec_send_frame(m_.outVideoCodecCtx.get(), frame);
    while (result >= 0 && !failure_.happened()) {
        result = avcodec_receive_packet(m_.outVideoCodecCtx.get(), encodedPacket_.get());
        if (result >= 0) {
            writeEncodedPacket();
        }
    }
    if (result < 0 && result != AVERROR(EAGAIN) && result != AVERROR_EOF) {
        std::printf("Error encoding video frame: %s\n", ffmpeg::errorText(result).c_str());
    }
}

// The pictures the encoder still holds (x264's delay), once the threads have ended.
void TransFormatModel::Conversion::drainEncoder() {
    if (!failure_.happened()) {
        encodeAndWrite(nullptr);
    }
}

// The encoder's own timestamps, rescaled to the output stream.
void TransFormatModel::Conversion::writeEncodedPacket() {
    AVPacket& packet = *encodedPacket_;
    const AVStream& output = *m_.ofmt_ctx->streams[outputIndex_[static_cast<std::size_t>(m_.videoindex)]];
    packet.stream_index = output.index;
    if (packet.duration <= 0) {
        packet.duration = frameDuration_;
    }
    av_packet_rescale_ts(&packet, m_.outVideoCodecCtx->time_base, output.time_base);
    const int result = writeToMuxer(packet);
    if (result < 0) {
        // The file would lack pictures, or more: the conversion fails with this code.
        std::printf("video - av_interleaved_write_frame: %s\n", ffmpeg::errorText(result).c_str());
        failure_.report(result);
    }
}
