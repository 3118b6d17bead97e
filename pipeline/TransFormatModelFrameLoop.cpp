// The reading thread's frame loop: reads every packet, writes the copied ones,
// decodes the converted stream and scales each picture to RGB24 for the picture
// thread; then the end of the input and the trailer.

#include "pipeline/TransFormatModelConversion.h"

#include <cstdio>

#include <opencv2/core.hpp>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "fisheye/FisheyeHelper.h"
#include "pipeline/EvenPanorama.h"
#include "pipeline/FFmpegError.h"
#include "services/Log.h"

namespace {

// With frame threads the decoder can report a broken packet's error before the
// pictures it still holds, so receiving goes on after an error. A decoder holds
// far fewer packets than this (one per frame thread, and its reordering delay),
// so one that errs for longer errs for good.
constexpr int kMaxDecodeErrorsInARow = 64;

// Copied timestamps: to nearest, with AV_NOPTS_VALUE and the limits passed through.
constexpr auto kCopyRounding = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);

}  // namespace

// Reads every packet until the end of the input or the first failure; `ret`
// keeps the last read's code.
void TransFormatModel::Conversion::convertPackets() {
    while ((m_.ret = readPacket()) >= 0) {
        const bool goOn = handlePacket(*m_.pkt);
        av_packet_unref(m_.pkt.get());
        if (!goOn) {
            return;
        }
    }
    if (m_.ret != AVERROR_EOF) {
        failure_.report(m_.ret);
    }
}

// The next packet into `pkt`: first those the probe pass read, then the input's.
int TransFormatModel::Conversion::readPacket() {
    if (!replay_.empty() && !m_.stopRequested_.load()) {
        av_packet_move_ref(m_.pkt.get(), replay_.front().packet.get());
        replayed_ = replay_.front().probe;
        replay_.pop_front();
        return 0;
    }
    replayed_ = ProbeUse{};
    return readInputPacket();
}

int TransFormatModel::Conversion::readInputPacket() {
    if (stopAsked()) {
        return AVERROR_EXIT;
    }
    return av_read_frame(m_.ifmt_ctx.get(), m_.pkt.get());
}

// True once a stop has been asked for, which then fails the conversion.
bool TransFormatModel::Conversion::stopAsked() {
    if (!m_.stopRequested_.load()) {
        return false;
    }
    if (!stopped_) {
        platform::logLine("The conversion was asked to stop.");
    }
    stopped_ = true;
    failure_.report(AVERROR_EXIT);
    return true;
}

// False once the conversion has failed, which ends the loop.
bool TransFormatModel::Conversion::handlePacket(AVPacket& packet) {
    if (failure_.happened()) {
        return false;
    }
    const auto index = static_cast<std::size_t>(packet.stream_index);
    // A stream the demuxer added after the set-up, or one left out, has no output stream.
    if (packet.stream_index < 0 || index >= outputIndex_.size() || outputIndex_[index] < 0) {
        return true;
    }
    if (packet.stream_index == m_.videoindex) {
        ++m_.frame_index;
        bool picturesTaken = true;
        if (replayed_.gaveFirstPicture) {
            picturesTaken = handOverFirstPicture();
        } else if (packet.size > 0 && !replayed_.decoded) {
            picturesTaken = decodeVideoPacket(&packet);
        }
        return picturesTaken && !failure_.happened();
    }
    return writeCopiedPacket(packet, outputIndex_[index]);
}

bool TransFormatModel::Conversion::writeCopiedPacket(AVPacket& packet, int outputIndex) {
    const AVStream& input = *m_.ifmt_ctx->streams[packet.stream_index];
    const AVStream& output = *m_.ofmt_ctx->streams[outputIndex];
    packet.pts = av_rescale_q_rnd(packet.pts, input.time_base, output.time_base, kCopyRounding);
    packet.dts = av_rescale_q_rnd(packet.dts, input.time_base, output.time_base, kCopyRounding);
    packet.duration = av_rescale_q(packet.duration, input.time_base, output.time_base);
    packet.pos = -1;
    packet.stream_index = outputIndex;
    const int result = writeToMuxer(packet);
    if (result < 0) {
        std::printf("audio - av_interleaved_write_frame: %s\n", ffmpeg::errorText(result).c_str());
        failure_.report(result);
        return false;
    }
    return true;
}

// Either thread's packet into the shared muxer, which takes it over.
int TransFormatModel::Conversion::writeToMuxer(AVPacket& packet) {
    std::lock_guard<std::mutex> lock(muxer_);
    return av_interleaved_write_frame(m_.ofmt_ctx.get(), &packet);
}

// Sends one packet of the video stream (null: the end of the input) and converts
// every picture that comes out. A picture that fails costs only itself. False
// when the picture thread has stopped taking pictures.
bool TransFormatModel::Conversion::decodeVideoPacket(const AVPacket* packet) {
    sendToDecoder(packet);
    return receivePictures();
}

// An error here may be an earlier packet's, out of a frame thread: the packet
// was taken all the same, and the pictures still held come out after it.
void TransFormatModel::Conversion::sendToDecoder(const AVPacket* packet) {
    if (avcodec_send_packet(m_.videoCodecCtx.get(), packet) < 0) {
        std::puts("Error while decoding");
    }
}

// The decoder's next picture into the decode frame: 0, AVERROR(EAGAIN) when it
// needs another packet first, AVERROR_EOF when it is drained, the error that
// it kept reporting, or AVERROR_EXIT once a stop is asked for: a decoder that
// keeps failing must not hold up a stop.
int TransFormatModel::Conversion::receiveDecodedPicture() {
    int result = 0;
    for (int errors = 0; errors < kMaxDecodeErrorsInARow; ++errors) {
        if (stopAsked()) {
            return AVERROR_EXIT;
        }
        result = avcodec_receive_frame(m_.videoCodecCtx.get(), decodeFrame_.get());
        if (result >= 0 || result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
            return result;
        }
        std::puts("Error while decoding");
    }
    return result;
}

// Every picture the decoder can give now. False when the picture thread has
// stopped taking pictures.
bool TransFormatModel::Conversion::receivePictures() {
    while (!failure_.happened()) {
        if (receiveDecodedPicture() < 0) {
            return true;
        }
        const bool handedOver = handOverPicture(*decodeFrame_);
        av_frame_unref(decodeFrame_.get());
        if (!handedOver) {
            return false;
        }
    }
    return true;
}

// The pictures the decoder still holds at the end of the input.
void TransFormatModel::Conversion::drainDecoder() {
    if (failure_.happened()) {
        return;
    }
    if (decoderDraining_) {
        handOverFirstPicture();  // the probe met the end and began the drain
    } else {
        decodeVideoPacket(nullptr);
    }
}

// The probe's picture, then what the decoder finished meanwhile. False when the
// picture thread has stopped taking pictures.
bool TransFormatModel::Conversion::handOverFirstPicture() {
    if (firstPicture_->buf[0] == nullptr) {
        return true;
    }
    const bool handedOver = handOverPicture(*firstPicture_);
    av_frame_unref(firstPicture_.get());
    return handedOver && receivePictures();
}

// Scales the picture into a free slot for the picture thread, waiting while
// both are taken. False when the picture thread has stopped taking pictures.
bool TransFormatModel::Conversion::handOverPicture(const AVFrame& picture) {
    ScaledPicture* slot = scaledPictures_->takeFree();
    if (slot == nullptr) {
        return false;
    }
    std::uint8_t* const rgb[4] = {slot->rgb.data, nullptr, nullptr, nullptr};
    const int rgbLinesize[4] = {static_cast<int>(slot->rgb.step), 0, 0, 0};
    if (!scalePicture(picture, rgb, rgbLinesize)) {
        std::puts("Error converting video frame");
        return true;  // the slot stays free for the next picture
    }
    slot->timestamp = picture.best_effort_timestamp;
    scaledPictures_->publish();
    return true;
}

// Scales the picture into `rgb` (packed RGB24 at the set-up size). False when
// the picture cannot be brought to the set-up size.
bool TransFormatModel::Conversion::scalePicture(const AVFrame& picture, std::uint8_t* const rgb[4],
                                                const int rgbLinesize[4]) {
    const AVFrame* source = &picture;
    if (picture.width != setupWidth_ || picture.height != setupHeight_ || picture.format != setupFormat_) {
        source = matchSetupPicture(picture);
        if (source == nullptr) {
            return false;
        }
    }
    sws_scale(m_.sws_ctx1.get(), source->data, source->linesize, 0, setupHeight_, rgb, rgbLinesize);
    return true;
}

// The panorama at the encoder's size, which the probe learns from it.
cv::Mat TransFormatModel::Conversion::unwrapRgb(const cv::Mat& rgb) const {
    return evenPanorama(fisheyeUnwrap(rgb, projectionType_, false, 0, 1.0f, cvPoint2D32f(0, 0)));
}

// A picture whose size or format differs from the set-up's, scaled to the
// set-up's, so that scaler 1 and every buffer after it keep their sizes.
const AVFrame* TransFormatModel::Conversion::matchSetupPicture(const AVFrame& picture) {
    setupMatcher_.reset(sws_getCachedContext(setupMatcher_.release(), picture.width, picture.height,
                                             static_cast<AVPixelFormat>(picture.format), setupWidth_, setupHeight_,
                                             setupFormat_, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!matchedPicture_) {
        ffmpeg::FramePtr frame(av_frame_alloc());
        if (!frame) {
            return nullptr;
        }
        frame->width = setupWidth_;
        frame->height = setupHeight_;
        frame->format = setupFormat_;
        if (av_frame_get_buffer(frame.get(), 0) < 0) {
            return nullptr;
        }
        matchedPicture_ = std::move(frame);
    }
    if (!setupMatcher_ || sws_scale(setupMatcher_.get(), picture.data, picture.linesize, 0, picture.height,
                                    matchedPicture_->data, matchedPicture_->linesize) <= 0) {
        return nullptr;
    }
    return matchedPicture_.get();
}

// Written after a failure too, so that what was written can be read. The index
// is written last, so a full disk often shows only here; the I/O error flag
// also holds what a buffered write met.
void TransFormatModel::Conversion::writeTrailer() {
    AVFormatContext& output = *m_.ofmt_ctx;
    const int trailer = av_write_trailer(&output);
    const int failure = trailer < 0 ? trailer : output.pb != nullptr ? output.pb->error : 0;
    m_.outputComplete_ = failure >= 0;
    // After an earlier failure this one is only its consequence.
    if (failure >= 0 || failure_.happened()) {
        return;
    }
    platform::logLine("Could not finish the output file: %s", ffmpeg::errorText(failure).c_str());
    failure_.report(failure);
}

// Every thread has ended: `ret`, which the end judges, takes the first failure,
// or keeps the end of the input.
void TransFormatModel::Conversion::takeOutcome() {
    if (failure_.happened()) {
        m_.ret = failure_.code();
    }
}

// A file cut short whose index comes first ends without an error, as a whole
// one does: only the index tells that more of the video was to come. It lists
// the packets the demuxer will read, edit lists applied, so a whole input
// never falls short of it.
void TransFormatModel::Conversion::reportEarlyEnd() const {
    if (m_.ret != AVERROR_EOF) {
        return;
    }
    const int announced = avformat_index_get_entries_count(m_.ifmt_ctx->streams[m_.videoindex]);
    if (m_.frame_index.load() < announced) {
        platform::logLine("The input ended early: %d of %d pictures were converted.", picturesConverted_, announced);
    }
}
