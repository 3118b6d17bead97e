// The conversion of one video: open and probe the input, learn the panorama
// size from the first picture, prepare the MP4 output (H.264 for the video,
// copies of the other streams), then decode, unwrap, encode and write every
// picture, drain the codecs and write the trailer.

#include "pipeline/TransFormatModel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
}

#include "fisheye/FisheyeHelper.h"
#include "pipeline/FFmpegError.h"
#include "platform/Log.h"

namespace {

// Projection types of fisheyeUnwrap.
constexpr int kSphereType = 1;
constexpr int kCylinderType = 2;

// The probe pass keeps what it reads for the frame loop; a video stream that
// gives no picture within this much input is taken as one that never decodes.
constexpr std::size_t kMaxProbeBytes = std::size_t{256} << 20;

// Copied timestamps: to nearest, with AV_NOPTS_VALUE and the limits passed through.
constexpr auto kCopyRounding = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);

bool isUsable(AVRational rational) { return rational.num > 0 && rational.den > 0; }

AVRational frameRateOf(const AVStream& stream) {
    return isUsable(stream.avg_frame_rate) ? stream.avg_frame_rate : stream.r_frame_rate;
}

}  // namespace

class TransFormatModel::Conversion {
public:
    explicit Conversion(TransFormatModel& model) : m_(model) {}
    ~Conversion();
    Conversion(const Conversion&) = delete;
    Conversion& operator=(const Conversion&) = delete;

    // Every stage in order; a stage that fails leaves its code in `ret` and ends the run.
    void run();

private:
    // Opening the input and preparing the output.
    bool resetFields();
    bool openInput();
    bool findStreamInfo();
    bool openVideoDecoders();
    bool openVideoDecoder(const AVStream& stream);
    bool requireVideoStream();
    bool prepareScaler1();
    bool probeFirstPicture();
    bool decodeFirstPicture(const AVPacket* packet);
    bool createOutputContext();
    bool createOutputStreams();
    bool createCopiedStream(const AVStream& input);
    bool createEncodedStream(const AVStream& input);
    void estimateFrameTotal(const AVStream& input);
    void configureEncoder(const AVCodec& encoder, const AVStream& input);
    bool openOutputFile();
    bool writeHeader();
    bool allocateEncoderFrame();

    // The frame loop and the end of the input.
    void convertPackets();
    int readPacket();
    int readInputPacket();
    bool handlePacket(AVPacket& packet);
    bool writeCopiedPacket(AVPacket& packet, int outputIndex);
    void decodeVideoPacket(const AVPacket* packet);
    void receivePictures();
    void convertAndEncodePicture();
    cv::Mat unwrapPicture(const AVFrame& picture);
    const AVFrame* matchSetupPicture(const AVFrame& picture);
    void copyPlanes(const cv::Mat& i420);
    std::int64_t nextEncoderPts(const AVFrame& picture);
    void encodeAndWrite(const AVFrame* frame);
    void writeEncodedPacket();
    void drainDecoderAndEncoder();

    TransFormatModel& m_;
    std::string inPath_;
    std::string outPath_;
    ffmpeg::FramePtr decodeFrame_;
    ffmpeg::FramePtr encoderFrame_;
    ffmpeg::PacketPtr encodedPacket_;
    // Everything the probe pass read, handed to the frame loop before further reads.
    std::deque<ffmpeg::PacketPtr> replay_;
    // Output stream of each input stream of the set-up; -1 for one left out.
    std::vector<int> outputIndex_;
    // Size and format of scaler 1 and the RGB24 picture buffer.
    int setupWidth_ = 0;
    int setupHeight_ = 0;
    AVPixelFormat setupFormat_ = AV_PIX_FMT_NONE;
    // Brings a picture whose size or format changed to the set-up's.
    ffmpeg::ScalerPtr setupMatcher_;
    ffmpeg::FramePtr matchedPicture_;
    std::int64_t frameDuration_ = 0;  // in the encoder's time base; 0 when the rate is unknown
    std::int64_t lastPts_ = AV_NOPTS_VALUE;
    bool stopped_ = false;
};

void TransFormatModel::toMP4() {
    try {
        Conversion(*this).run();
    } catch (const std::exception& error) {
        platform::logLine("The conversion stopped on an unexpected error: %s", error.what());
        ret = AVERROR_EXTERNAL;
    }
    endOpenFile();
}

void TransFormatModel::Conversion::run() {
    if (!resetFields() || !openInput() || !findStreamInfo() || !openVideoDecoders() || !requireVideoStream() ||
        !prepareScaler1() || !probeFirstPicture()) {
        return;
    }
    av_dump_format(m_.ifmt_ctx.get(), 0, inPath_.c_str(), 0);
    if (!createOutputContext() || !createOutputStreams()) {
        return;
    }
    av_dump_format(m_.ofmt_ctx.get(), 0, outPath_.c_str(), 1);
    if (!openOutputFile() || !writeHeader() || !allocateEncoderFrame()) {
        return;
    }
    m_.setupScalerSws_ctx2();
    convertPackets();
    if (!stopped_) {
        drainDecoderAndEncoder();
    }
    av_write_trailer(m_.ofmt_ctx.get());
}

// The codecs, scalers and picture buffer live for one conversion, whichever way it ends.
TransFormatModel::Conversion::~Conversion() {
    m_.outVideoCodecCtx.reset();
    m_.outAudioCodecCtx = nullptr;
    m_.videoCodecCtx.reset();
    m_.audioCodecCtx.reset();
    av_freep(&m_.dst_data[0]);
    m_.closeScaler1();
    m_.closeScaler2();
}

bool TransFormatModel::Conversion::resetFields() {
    m_.ofmt = nullptr;
    m_.ifmt_ctx.reset();
    m_.ofmt_ctx.reset();
    m_.videoCodecCtx.reset();
    m_.audioCodecCtx.reset();
    m_.outVideoCodecCtx.reset();
    m_.outAudioCodecCtx = nullptr;
    m_.videoindex = -1;
    m_.audioindex = -1;
    m_.frame_index.store(0);
    inPath_ = m_.in_filename.value_or(std::string());
    outPath_ = m_.out_filename.value_or(std::string());
    if (!m_.pkt) {
        m_.pkt.reset(av_packet_alloc());
    }
    if (!m_.pkt) {
        platform::logLine("Could not allocate a packet.");
        m_.ret = AVERROR(ENOMEM);
        return false;
    }
    return true;
}

bool TransFormatModel::Conversion::openInput() {
    AVFormatContext* input = nullptr;
    if (avformat_open_input(&input, inPath_.c_str(), nullptr, nullptr) < 0) {
        platform::logLine("Could not open input file.");
        m_.ret = -1;
        return false;
    }
    m_.ifmt_ctx.reset(input);
    return true;
}

bool TransFormatModel::Conversion::findStreamInfo() {
    m_.ret = avformat_find_stream_info(m_.ifmt_ctx.get(), nullptr);
    if (m_.ret < 0) {
        platform::logLine("Failed to retrieve input stream information");
        return false;
    }
    return true;
}

// Every video stream gets a decoder; the last one is the stream converted.
bool TransFormatModel::Conversion::openVideoDecoders() {
    for (m_.i = 0; static_cast<unsigned>(m_.i) < m_.ifmt_ctx->nb_streams; ++m_.i) {
        const AVStream& stream = *m_.ifmt_ctx->streams[m_.i];
        switch (stream.codecpar->codec_type) {
            case AVMEDIA_TYPE_AUDIO:
                m_.audioindex = m_.i;
                break;
            case AVMEDIA_TYPE_VIDEO:
                if (!openVideoDecoder(stream)) {
                    platform::logLine("videoCodecCtx->pix_fmt =gdfgdsfgdfgdfgdf");
                    m_.ret = -1;
                    return false;
                }
                m_.videoindex = m_.i;
                break;
            default:
                break;
        }
    }
    return true;
}

bool TransFormatModel::Conversion::openVideoDecoder(const AVStream& stream) {
    const AVCodec* decoder = avcodec_find_decoder(stream.codecpar->codec_id);
    if (decoder == nullptr) {
        return false;
    }
    m_.videoCodecCtx.reset(avcodec_alloc_context3(decoder));
    if (!m_.videoCodecCtx || avcodec_parameters_to_context(m_.videoCodecCtx.get(), stream.codecpar) < 0) {
        return false;
    }
    // Decoded pictures then carry their timestamps in the stream's time base.
    m_.videoCodecCtx->pkt_timebase = stream.time_base;
    return avcodec_open2(m_.videoCodecCtx.get(), decoder, nullptr) >= 0;
}

bool TransFormatModel::Conversion::requireVideoStream() {
    if (m_.videoindex == -1) {
        platform::logLine("The input has no video stream.");
        m_.ret = -1;
        return false;
    }
    return true;
}

bool TransFormatModel::Conversion::prepareScaler1() {
    if (!m_.setupScalerSws_ctx1()) {
        platform::logLine("Could not set up the scaler for the decoded pictures.");
        m_.ret = -1;
        return false;
    }
    setupWidth_ = m_.videoCodecCtx->width;
    setupHeight_ = m_.videoCodecCtx->height;
    setupFormat_ = m_.videoCodecCtx->pix_fmt;
    decodeFrame_.reset(av_frame_alloc());
    if (!decodeFrame_) {
        platform::logLine("Could not allocate the decode frame.");
        m_.ret = AVERROR(ENOMEM);
        return false;
    }
    return true;
}

// Decodes up to the first picture to learn the panorama size. What it reads is
// kept, and the decoder starts afresh, so the frame loop loses nothing.
bool TransFormatModel::Conversion::probeFirstPicture() {
    std::size_t keptBytes = 0;
    bool pictureSeen = false;
    while (!pictureSeen && (m_.ret = readInputPacket()) >= 0) {
        ffmpeg::PacketPtr kept(av_packet_alloc());
        if (!kept) {
            platform::logLine("Could not allocate a packet.");
            m_.ret = AVERROR(ENOMEM);
            return false;
        }
        av_packet_move_ref(kept.get(), m_.pkt.get());
        const AVPacket& packet = *kept;
        keptBytes += static_cast<std::size_t>(std::max(packet.size, 0));
        replay_.push_back(std::move(kept));
        if (keptBytes > kMaxProbeBytes) {
            break;
        }
        if (packet.stream_index != m_.videoindex) {
            continue;
        }
        platform::logLine("Receive %8d video frames from input URL..%d", m_.frame_index.load(), packet.stream_index);
        if (packet.size <= 0) {
            continue;
        }
        pictureSeen = decodeFirstPicture(&packet);
    }
    if (stopped_) {
        return false;
    }
    if (!pictureSeen && keptBytes <= kMaxProbeBytes) {
        pictureSeen = decodeFirstPicture(nullptr);  // a picture the decoder still holds at the end
    }
    if (!pictureSeen) {
        platform::logLine("The video stream gave no picture.");
        m_.ret = -1;
        return false;
    }
    avcodec_flush_buffers(m_.videoCodecCtx.get());
    return true;
}

// Sends one packet (null: the end of the input) and unwraps the first picture
// that comes out. True when there was one.
bool TransFormatModel::Conversion::decodeFirstPicture(const AVPacket* packet) {
    if (avcodec_send_packet(m_.videoCodecCtx.get(), packet) < 0) {
        std::puts("Error while decoding");
        return false;
    }
    const int result = avcodec_receive_frame(m_.videoCodecCtx.get(), decodeFrame_.get());
    if (result < 0) {
        if (result != AVERROR(EAGAIN) && result != AVERROR_EOF) {
            std::puts("Error while decoding");
        }
        return false;
    }
    const cv::Mat panorama = unwrapPicture(*decodeFrame_);
    av_frame_unref(decodeFrame_.get());
    m_._outWidth = panorama.cols;
    m_._outHeight = panorama.rows;
    return !panorama.empty();
}

bool TransFormatModel::Conversion::createOutputContext() {
    AVFormatContext* output = nullptr;
    avformat_alloc_output_context2(&output, nullptr, nullptr, outPath_.c_str());
    if (output == nullptr) {
        platform::logLine("Could not create output context");
        m_.ret = AVERROR_UNKNOWN;
        return false;
    }
    m_.ofmt_ctx.reset(output);
    m_.ofmt = output->oformat;
    return true;
}

// Output stream i belongs to input stream i: the converted video becomes H.264,
// every other stream is copied. A stream without a codec (a timecode track, for
// one) cannot be described in MP4 and is left out.
bool TransFormatModel::Conversion::createOutputStreams() {
    outputIndex_.assign(m_.ifmt_ctx->nb_streams, -1);
    for (m_.i = 0; static_cast<unsigned>(m_.i) < m_.ifmt_ctx->nb_streams; ++m_.i) {
        const AVStream& input = *m_.ifmt_ctx->streams[m_.i];
        if (m_.i != m_.videoindex && input.codecpar->codec_id == AV_CODEC_ID_NONE) {
            platform::logLine("Stream %d has no codec that the output can carry; it is left out.", m_.i);
            continue;
        }
        const bool created = m_.i == m_.videoindex ? createEncodedStream(input) : createCopiedStream(input);
        if (!created) {
            return false;
        }
        outputIndex_[static_cast<std::size_t>(m_.i)] = static_cast<int>(m_.ofmt_ctx->nb_streams) - 1;
    }
    return true;
}

bool TransFormatModel::Conversion::createCopiedStream(const AVStream& input) {
    AVStream* output = avformat_new_stream(m_.ofmt_ctx.get(), nullptr);
    if (output == nullptr) {
        platform::logLine("Could not create an output stream.");
        m_.ret = AVERROR(ENOMEM);
        return false;
    }
    m_.ret = avcodec_parameters_copy(output->codecpar, input.codecpar);
    output->codecpar->codec_tag = 0;  // the input container's tag may mean nothing in MP4
    m_.outAudioCodecCtx = output->codecpar;
    if (m_.ret < 0) {
        platform::logLine("Failed to copy context from input to output stream codec context");
        return false;
    }
    return true;
}

bool TransFormatModel::Conversion::createEncodedStream(const AVStream& input) {
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_H264);
    if (encoder == nullptr) {
        platform::logLine("AV_CODEC_ID_H264 编码没有发现.");
        m_.ret = -1;
        return false;
    }
    AVStream* output = avformat_new_stream(m_.ofmt_ctx.get(), encoder);
    if (output == nullptr) {
        platform::logLine("Could not create an output stream.");
        m_.ret = AVERROR(ENOMEM);
        return false;
    }
    output->time_base = input.time_base;
    output->r_frame_rate = input.r_frame_rate;
    output->avg_frame_rate = input.avg_frame_rate;
    estimateFrameTotal(input);

    m_.outVideoCodecCtx.reset(avcodec_alloc_context3(encoder));
    if (!m_.outVideoCodecCtx) {
        platform::logLine("Could not allocate the H.264 encoder.");
        m_.ret = AVERROR(ENOMEM);
        return false;
    }
    configureEncoder(*encoder, input);
    m_.ret = avcodec_open2(m_.outVideoCodecCtx.get(), encoder, nullptr);
    if (m_.ret < 0) {
        std::printf("Could not open video codec: %s\n", ffmpeg::errorText(m_.ret).c_str());
        return false;
    }
    m_.ret = avcodec_parameters_from_context(output->codecpar, m_.outVideoCodecCtx.get());
    if (m_.ret < 0) {
        platform::logLine("Could not describe the H.264 stream.");
        return false;
    }
    return true;
}

// The progress denominator: frame rate times duration, less 5 above 10 frames.
void TransFormatModel::Conversion::estimateFrameTotal(const AVStream& input) {
    const double seconds = static_cast<double>(m_.ifmt_ctx->duration) / 1000000.0;
    const double frameRate = static_cast<double>(input.r_frame_rate.num) / static_cast<double>(input.r_frame_rate.den);
    platform::logLine("duration = %f", seconds);
    platform::logLine("帧率 = %f", frameRate);
    const double product = frameRate * seconds;
    // Converting a value outside the 64-bit range (a rate of n/0) would be undefined.
    const std::int64_t frames =
        std::isfinite(product) && std::fabs(product) < 9.0e18 ? static_cast<std::int64_t>(product) : 0;
    m_._totalFps.store(frames > 10 ? frames - 5 : frames);
}

void TransFormatModel::Conversion::configureEncoder(const AVCodec& encoder, const AVStream& input) {
    AVCodecContext& context = *m_.outVideoCodecCtx;
    const AVCodecContext& decoder = *m_.videoCodecCtx;
    context.me_range = 32;
    context.max_qdiff = 4;
    context.qmin = 10;
    context.qmax = 30;
    context.qcompress = 0.0f;
    context.width = m_._outWidth;
    context.height = m_._outHeight;
    context.codec_id = encoder.id;
    // Decoders rarely fill their time base; the stream's is the one the pictures' timestamps use.
    context.time_base = isUsable(decoder.time_base) ? decoder.time_base
                        : isUsable(input.time_base) ? input.time_base
                                                    : av_inv_q(frameRateOf(input));
    context.bit_rate = decoder.bit_rate;
    context.pix_fmt = AV_PIX_FMT_YUV420P;
    context.gop_size = decoder.gop_size;
    context.max_b_frames = decoder.max_b_frames;
    // x264 paces its rate control by the frame rate; without one it takes the time base for it.
    const AVRational frameRate = frameRateOf(input);
    if (isUsable(frameRate)) {
        context.framerate = frameRate;
        frameDuration_ = av_rescale_q(1, av_inv_q(frameRate), context.time_base);
    }
    // The planes come from OpenCV's limited-range BT.601 conversion; the primaries stay the input's.
    context.colorspace = AVCOL_SPC_SMPTE170M;
    context.color_range = AVCOL_RANGE_MPEG;
    context.color_primaries = decoder.color_primaries;
    context.color_trc = decoder.color_trc;
    if (m_.ofmt->flags & AVFMT_GLOBALHEADER) {
        context.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
}

bool TransFormatModel::Conversion::openOutputFile() {
    if (m_.ofmt->flags & AVFMT_NOFILE) {
        return true;
    }
    m_.ret = avio_open(&m_.ofmt_ctx->pb, outPath_.c_str(), AVIO_FLAG_WRITE);
    return m_.ret >= 0;
}

bool TransFormatModel::Conversion::writeHeader() {
    m_.ret = avformat_write_header(m_.ofmt_ctx.get(), nullptr);
    if (m_.ret < 0) {
        platform::logLine("Error occurred when opening output URL");
        return false;
    }
    return true;
}

// One frame and one packet for the whole conversion, at the encoder's size.
bool TransFormatModel::Conversion::allocateEncoderFrame() {
    encoderFrame_.reset(av_frame_alloc());
    encodedPacket_.reset(av_packet_alloc());
    if (!encoderFrame_ || !encodedPacket_) {
        platform::logLine("Could not allocate the encoder frame.");
        m_.ret = AVERROR(ENOMEM);
        return false;
    }
    encoderFrame_->format = m_.outVideoCodecCtx->pix_fmt;
    encoderFrame_->width = m_.outVideoCodecCtx->width;
    encoderFrame_->height = m_.outVideoCodecCtx->height;
    m_.ret = av_frame_get_buffer(encoderFrame_.get(), 32);
    if (m_.ret < 0) {
        std::puts("Could not allocate raw picture buffer");
        return false;
    }
    return true;
}

// Reads every packet until the end of the input, a read error, a refused copied
// packet or a stop request; `ret` keeps the code that ended the loop.
void TransFormatModel::Conversion::convertPackets() {
    while ((m_.ret = readPacket()) >= 0) {
        const bool goOn = handlePacket(*m_.pkt);
        av_packet_unref(m_.pkt.get());
        if (!goOn) {
            return;
        }
    }
}

// The next packet into `pkt`: first those the probe pass read, then the input's.
int TransFormatModel::Conversion::readPacket() {
    if (!replay_.empty() && !m_.stopRequested_.load()) {
        av_packet_move_ref(m_.pkt.get(), replay_.front().get());
        replay_.pop_front();
        return 0;
    }
    return readInputPacket();
}

int TransFormatModel::Conversion::readInputPacket() {
    if (m_.stopRequested_.load()) {
        if (!stopped_) {
            platform::logLine("The conversion was asked to stop.");
        }
        stopped_ = true;
        return AVERROR_EXIT;
    }
    return av_read_frame(m_.ifmt_ctx.get(), m_.pkt.get());
}

// False when a copied packet was refused, which ends the loop.
bool TransFormatModel::Conversion::handlePacket(AVPacket& packet) {
    const auto index = static_cast<std::size_t>(packet.stream_index);
    // A stream the demuxer added after the set-up, or one left out, has no output stream.
    if (packet.stream_index < 0 || index >= outputIndex_.size() || outputIndex_[index] < 0) {
        return true;
    }
    if (packet.stream_index == m_.videoindex) {
        ++m_.frame_index;
        if (packet.size > 0) {
            decodeVideoPacket(&packet);
        }
        return true;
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
    m_.ret = av_interleaved_write_frame(m_.ofmt_ctx.get(), &packet);  // the muxer takes over the packet
    if (m_.ret < 0) {
        std::printf("audio - av_interleaved_write_frame: %s\n", ffmpeg::errorText(m_.ret).c_str());
        return false;
    }
    return true;
}

// Sends one packet of the video stream (null: the end of the input) and converts
// every picture that comes out. A picture that fails costs only itself.
void TransFormatModel::Conversion::decodeVideoPacket(const AVPacket* packet) {
    if (avcodec_send_packet(m_.videoCodecCtx.get(), packet) < 0) {
        std::puts("Error while decoding");
        return;
    }
    receivePictures();
}

void TransFormatModel::Conversion::receivePictures() {
    for (;;) {
        const int result = avcodec_receive_frame(m_.videoCodecCtx.get(), decodeFrame_.get());
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
            return;
        }
        if (result < 0) {
            std::puts("Error while decoding");
            return;
        }
        convertAndEncodePicture();
        av_frame_unref(decodeFrame_.get());
    }
}

void TransFormatModel::Conversion::convertAndEncodePicture() {
    std::fflush(stdout);
    try {
        cv::Mat panorama = unwrapPicture(*decodeFrame_);
        if (panorama.empty()) {
            std::puts("Error converting video frame");
            return;
        }
        m_.postProgress();
        std::this_thread::yield();
        // On a 3-channel picture OpenCV's RGBA2YUV_I420 (129) is this conversion: R, G, B in.
        cv::Mat i420;
        cv::cvtColor(panorama, i420, cv::COLOR_RGB2YUV_I420);
        panorama.release();  // it shares the unwrap's buffer, which the next picture overwrites
        copyPlanes(i420);
    } catch (const cv::Exception& error) {
        std::printf("Error converting video frame: %s\n", error.what());
        return;
    }
    encoderFrame_->pts = nextEncoderPts(*decodeFrame_);
    encodeAndWrite(encoderFrame_.get());
}

// Scales the picture into the RGB24 picture buffer (at the set-up size) and unwraps it.
// Empty when the picture cannot be brought to the set-up size.
cv::Mat TransFormatModel::Conversion::unwrapPicture(const AVFrame& picture) {
    const AVFrame* source = &picture;
    if (picture.width != setupWidth_ || picture.height != setupHeight_ || picture.format != setupFormat_) {
        source = matchSetupPicture(picture);
        if (source == nullptr) {
            return {};
        }
    }
    sws_scale(m_.sws_ctx1.get(), source->data, source->linesize, 0, setupHeight_, m_.dst_data, m_.dst_linesize);
    const cv::Mat frameImage(setupHeight_, setupWidth_, CV_8UC3, m_.dst_data[0]);
    const int type = m_._mode < 0.01 ? kCylinderType : kSphereType;
    return fisheyeUnwrap(frameImage, type, false, 0, 1.0f, cvPoint2D32f(0, 0));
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

// The I420 matrix holds Y (R x C), then U and V (R/2 x C/2 each), packed.
void TransFormatModel::Conversion::copyPlanes(const cv::Mat& i420) {
    AVFrame& frame = *encoderFrame_;
    const int columns = frame.width;
    const int rows = frame.height;
    CV_Assert(i420.type() == CV_8UC1 && i420.isContinuous() && i420.cols == columns && i420.rows == rows * 3 / 2);
    // The encoder may still hold a reference to the previous picture's buffer.
    if (av_frame_make_writable(&frame) < 0) {
        CV_Error(cv::Error::StsNoMem, "the encoder frame cannot be written");
    }
    const std::uint8_t* y = i420.data;
    const std::uint8_t* u = y + static_cast<std::size_t>(rows) * columns;
    const std::uint8_t* v = u + static_cast<std::size_t>(rows / 2) * (columns / 2);
    av_image_copy_plane(frame.data[0], frame.linesize[0], y, columns, columns, rows);
    av_image_copy_plane(frame.data[1], frame.linesize[1], u, columns / 2, columns / 2, rows / 2);
    av_image_copy_plane(frame.data[2], frame.linesize[2], v, columns / 2, columns / 2, rows / 2);
}

// The picture's own timestamp in the encoder's time base, kept rising: x264
// refuses a timestamp that does not, which rounding to a coarser base can give.
std::int64_t TransFormatModel::Conversion::nextEncoderPts(const AVFrame& picture) {
    const AVRational streamTimeBase = m_.ifmt_ctx->streams[m_.videoindex]->time_base;
    std::int64_t pts = picture.best_effort_timestamp;
    if (pts != AV_NOPTS_VALUE) {
        pts = av_rescale_q(pts, streamTimeBase, m_.outVideoCodecCtx->time_base);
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

// Sends one picture (null: drain) and writes every packet the encoder gives back.
void TransFormatModel::Conversion::encodeAndWrite(const AVFrame* frame) {
    int result = avcodec_send_frame(m_.outVideoCodecCtx.get(), frame);
    while (result >= 0) {
        result = avcodec_receive_packet(m_.outVideoCodecCtx.get(), encodedPacket_.get());
        if (result >= 0) {
            writeEncodedPacket();
        }
    }
    if (result != AVERROR(EAGAIN) && result != AVERROR_EOF) {
        std::printf("Error encoding video frame: %s\n", ffmpeg::errorText(result).c_str());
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
    const int result = av_interleaved_write_frame(m_.ofmt_ctx.get(), &packet);  // the muxer takes over the packet
    if (result < 0) {
        std::printf("video - av_interleaved_write_frame: %s\n", ffmpeg::errorText(result).c_str());
    }
}

// The pictures the decoder and the encoder still hold at the end of the input.
void TransFormatModel::Conversion::drainDecoderAndEncoder() {
    decodeVideoPacket(nullptr);
    encodeAndWrite(nullptr);
}
