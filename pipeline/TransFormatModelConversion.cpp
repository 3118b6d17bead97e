// The conversion of one video: open and probe the input, learn the panorama
// size from the first picture, prepare the MP4 output (H.264 for the video,
// copies of the other streams it can carry), then decode, unwrap, encode and
// write every picture, drain the codecs and write the trailer. Any failed write
// of the output fails the conversion.
//
// The frame loop runs on three threads, each picture passing through them in
// order: this one reads, writes the copied packets, decodes (libavcodec adds
// threads of its own) and scales each picture to RGB24; the picture thread
// unwraps it and converts it into an encoder frame; the encoder thread encodes
// and writes it. The unwrap and the progress posts belong to the picture
// thread alone, the encoder to the encoder thread; the muxer is shared under
// a lock.

#include "pipeline/TransFormatModel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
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
#include "pipeline/HandOverQueue.h"
#include "services/HugePages.h"
#include "services/Log.h"

namespace {

// Projection types of fisheyeUnwrap.
constexpr int kSphereType = 1;
constexpr int kCylinderType = 2;

// The probe pass keeps what it reads for the frame loop; a video stream that
// gives no picture within this much input is taken as one that never decodes.
constexpr std::size_t kMaxProbeBytes = std::size_t{256} << 20;

// Decoded pictures scaled to RGB24 and waiting for the unwrap, and unwrapped
// ones waiting for the encoder: two of each let every stage work on one while
// the next takes the other.
constexpr std::size_t kScaledPictureSlots = 2;
constexpr std::size_t kEncoderPictureSlots = 2;

// Most threads the decoder gets.
constexpr unsigned kDecoderThreads = 4;

// Copied timestamps: to nearest, with AV_NOPTS_VALUE and the limits passed through.
constexpr auto kCopyRounding = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);

bool isUsable(AVRational rational) { return rational.num > 0 && rational.den > 0; }

// A cover picture: one still image that players show, not video to convert.
bool isAttachedPicture(const AVStream& stream) {
    return stream.codecpar->codec_type == AVMEDIA_TYPE_VIDEO && (stream.disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
}

// Whether the muxer can describe the stream: otherwise its header would fail
// and take the whole conversion with it.
bool outputCanCarry(const AVFormatContext& output, const AVStream& stream) {
    const AVCodecID codec = stream.codecpar->codec_id;
    if (codec == AV_CODEC_ID_NONE) {
        return false;
    }
    // MP4 and MOV cover boxes hold JPEG, PNG or BMP only.
    if (isAttachedPicture(stream) && codec != AV_CODEC_ID_MJPEG && codec != AV_CODEC_ID_PNG &&
        codec != AV_CODEC_ID_BMP) {
        return false;
    }
    const int answer = avformat_query_codec(output.oformat, codec, output.strict_std_compliance);
    if (answer >= 0) {
        return answer == 1;
    }
    // The format keeps no list: only a tag table can still say no.
    unsigned int tag = 0;
    return output.oformat->codec_tag == nullptr || av_codec_get_tag2(output.oformat->codec_tag, codec, &tag) != 0;
}

std::string describeStream(const AVStream& stream) {
    const AVCodecParameters& codec = *stream.codecpar;
    const char* type = av_get_media_type_string(codec.codec_type);
    std::string text = std::string(type != nullptr ? type : "unknown") + ", codec " + avcodec_get_name(codec.codec_id);
    if (codec.codec_tag != 0) {
        char tag[AV_FOURCC_MAX_STRING_SIZE] = {};
        text += std::string(", tag ") + av_fourcc_make_string(tag, codec.codec_tag);
    }
    return text;
}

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
    bool outputCarries(const AVStream& input);
    bool createEncodedStream(const AVStream& input);
    void estimateFrameTotal(const AVStream& input);
    void configureEncoder(const AVCodec& encoder, const AVStream& input);
    bool openOutputFile();
    bool writeHeader();
    bool allocateEncoderFrames();

    // The frame loop and the end of the input.
    void convertPackets();
    int readPacket();
    int readInputPacket();
    bool handlePacket(AVPacket& packet);
    bool writeCopiedPacket(AVPacket& packet, int outputIndex);
    void decodeVideoPacket(const AVPacket* packet);
    void receivePictures();
    bool handOverPicture(const AVFrame& picture);
    bool handOverFirstPicture();
    bool scalePicture(const AVFrame& picture, std::uint8_t* const rgb[4], const int rgbLinesize[4]);
    cv::Mat unwrapPicture(const AVFrame& picture);
    cv::Mat unwrapRgb(const cv::Mat& rgb) const;
    const AVFrame* matchSetupPicture(const AVFrame& picture);

    // The picture thread unwraps what the reading thread scaled; the encoder
    // thread encodes and writes what the picture thread converted.
    void startPictureThreads();
    void finishPictureThreads();
    void cancelPictureThreads();
    void convertScaledPictures();
    bool convertScaledPicture(const cv::Mat& rgb, std::int64_t timestamp);
    void encodeConvertedPictures();
    static bool attachI420Buffer(AVFrame& frame);
    static void convertIntoEncoderFrame(const cv::Mat& panorama, AVFrame& frame);
    std::int64_t nextEncoderPts(std::int64_t timestamp);
    void encodeAndWrite(const AVFrame* frame);
    void writeEncodedPacket();
    void writeTrailer();

    TransFormatModel& m_;
    std::string inPath_;
    std::string outPath_;
    ffmpeg::FramePtr decodeFrame_;
    ffmpeg::PacketPtr encodedPacket_;
    // Everything the probe pass read, handed to the frame loop before further
    // reads. The converted stream's packets among them are already in the
    // decoder, which carries on from where the probe left it.
    struct ProbeUse {
        bool decoded = false;
        bool gaveFirstPicture = false;
    };
    struct ReadPacket {
        ffmpeg::PacketPtr packet;
        ProbeUse probe;
    };
    std::deque<ReadPacket> replay_;
    ProbeUse replayed_;  // of the packet in `pkt`; all false for one read afresh
    // The probe's first picture, the frame loop's first: handed over where its
    // packet comes in the replay, or after the replay when the probe drained.
    ffmpeg::FramePtr firstPicture_;
    // The probe met the end of the input and asked the decoder for what it held.
    bool decoderDraining_ = false;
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
    // A write was refused (a full disk, a file-size limit): nothing more is written.
    // Set by either thread.
    std::atomic<bool> outputFailed_{false};

    // A picture at the set-up size in RGB24, scaled by the reading thread.
    struct ScaledPicture {
        cv::Mat rgb;
        std::int64_t timestamp = AV_NOPTS_VALUE;  // best effort, in the input stream's time base
    };
    std::unique_ptr<HandOverQueue<ScaledPicture>> scaledPictures_;
    // An unwrapped picture in an encoder frame of its own, converted by the picture thread.
    struct EncoderPicture {
        ffmpeg::FramePtr frame;
        std::int64_t timestamp = AV_NOPTS_VALUE;  // as in ScaledPicture
    };
    std::unique_ptr<HandOverQueue<EncoderPicture>> encoderPictures_;
    std::thread pictureThread_;
    std::thread encoderThread_;
    std::exception_ptr pictureThreadError_;
    std::exception_ptr encoderThreadError_;
    // Copied packets are written by the reading thread, encoded ones by the encoder thread.
    std::mutex muxer_;
    // The code of a refused video write; the encoder thread's until it is joined.
    int videoWriteResult_ = 0;
    AVRational inputVideoTimeBase_ = {0, 1};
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
    if (!openOutputFile() || !writeHeader() || !allocateEncoderFrames()) {
        return;
    }
    m_.setupScalerSws_ctx2();
    startPictureThreads();
    convertPackets();
    if (!stopped_ && !outputFailed_) {
        // The pictures the decoder still holds.
        if (decoderDraining_) {
            handOverFirstPicture();
        } else {
            decodeVideoPacket(nullptr);
        }
    }
    finishPictureThreads();
    if (!stopped_ && !outputFailed_) {
        encodeAndWrite(nullptr);  // the pictures the encoder still holds
    }
    writeTrailer();
}

// The codecs, scalers and picture buffer live for one conversion, whichever way it ends.
TransFormatModel::Conversion::~Conversion() {
    cancelPictureThreads();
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
// Cover pictures are not video: they are copied like any other stream.
bool TransFormatModel::Conversion::openVideoDecoders() {
    for (m_.i = 0; static_cast<unsigned>(m_.i) < m_.ifmt_ctx->nb_streams; ++m_.i) {
        const AVStream& stream = *m_.ifmt_ctx->streams[m_.i];
        switch (stream.codecpar->codec_type) {
            case AVMEDIA_TYPE_AUDIO:
                m_.audioindex = m_.i;
                break;
            case AVMEDIA_TYPE_VIDEO:
                if (isAttachedPicture(stream)) {
                    break;
                }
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
    // libavcodec's own threads: several pictures at once, or slices of one. A
    // few keep pace with the unwrap; each frame thread beyond them costs a
    // decoder's worth of fresh buffers before the first picture, and takes
    // cores from the unwrap and the encoder.
    const unsigned cores = std::thread::hardware_concurrency();
    m_.videoCodecCtx->thread_count = static_cast<int>(std::clamp(cores, 1u, kDecoderThreads));
    m_.videoCodecCtx->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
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
    firstPicture_.reset(av_frame_alloc());
    if (!decodeFrame_ || !firstPicture_) {
        platform::logLine("Could not allocate the decode frame.");
        m_.ret = AVERROR(ENOMEM);
        return false;
    }
    return true;
}

// Decodes up to the first picture to learn the panorama size. What it reads and
// the picture are kept, and the decoder goes on from there, so the frame loop
// loses nothing and decodes nothing twice.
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
        replay_.push_back(ReadPacket{std::move(kept), {}});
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
        replay_.back().probe.decoded = true;
        pictureSeen = decodeFirstPicture(&packet);
        replay_.back().probe.gaveFirstPicture = pictureSeen;
    }
    if (stopped_) {
        return false;
    }
    if (!pictureSeen && keptBytes <= kMaxProbeBytes) {
        decoderDraining_ = true;
        pictureSeen = decodeFirstPicture(nullptr);  // a picture the decoder still holds at the end
    }
    if (!pictureSeen) {
        platform::logLine("The video stream gave no picture.");
        m_.ret = -1;
        return false;
    }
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
    m_._outWidth = panorama.cols;
    m_._outHeight = panorama.rows;
    if (panorama.empty()) {
        av_frame_unref(decodeFrame_.get());
        return false;
    }
    av_frame_move_ref(firstPicture_.get(), decodeFrame_.get());
    return true;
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

// The output keeps the input's order: the converted video becomes H.264, every
// other stream that the output can carry is copied, and the rest (a timecode
// track, PCM audio in MP4) are left out, so packets go through outputIndex_.
bool TransFormatModel::Conversion::createOutputStreams() {
    outputIndex_.assign(m_.ifmt_ctx->nb_streams, -1);
    for (m_.i = 0; static_cast<unsigned>(m_.i) < m_.ifmt_ctx->nb_streams; ++m_.i) {
        const AVStream& input = *m_.ifmt_ctx->streams[m_.i];
        if (m_.i != m_.videoindex && !outputCarries(input)) {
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

bool TransFormatModel::Conversion::outputCarries(const AVStream& input) {
    if (outputCanCarry(*m_.ofmt_ctx, input)) {
        return true;
    }
    platform::logLine("Stream %d (%s) cannot be carried by the %s output; it is left out.", m_.i,
                      describeStream(input).c_str(), m_.ofmt->name);
    return false;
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
    output->disposition = input.disposition;  // a cover picture stays a cover picture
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
    // A link at the output's name may lead back to the input: opening it for
    // writing would truncate the user's video.
    std::error_code ignored;
    if (std::filesystem::equivalent(inPath_, outPath_, ignored)) {
        platform::logLine("The output file %s is the input file itself; it is not overwritten.", outPath_.c_str());
        m_.ret = AVERROR(EEXIST);
        return false;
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

// The encoder frames and the packet for the whole conversion, at the encoder's size.
bool TransFormatModel::Conversion::allocateEncoderFrames() {
    encodedPacket_.reset(av_packet_alloc());
    std::vector<EncoderPicture> slots(kEncoderPictureSlots);
    for (EncoderPicture& slot : slots) {
        slot.frame.reset(av_frame_alloc());
        if (!slot.frame || !encodedPacket_) {
            platform::logLine("Could not allocate the encoder frame.");
            m_.ret = AVERROR(ENOMEM);
            return false;
        }
        slot.frame->format = m_.outVideoCodecCtx->pix_fmt;
        slot.frame->width = m_.outVideoCodecCtx->width;
        slot.frame->height = m_.outVideoCodecCtx->height;
        if (!attachI420Buffer(*slot.frame)) {
            std::puts("Could not allocate raw picture buffer");
            m_.ret = AVERROR(ENOMEM);
            return false;
        }
    }
    encoderPictures_ = std::make_unique<HandOverQueue<EncoderPicture>>(std::move(slots));
    return true;
}

// One buffer laid out as OpenCV's I420 matrix (Y, then U and V, packed rows),
// so that the colour conversion writes the encoder's planes directly.
bool TransFormatModel::Conversion::attachI420Buffer(AVFrame& frame) {
    const std::size_t lumaBytes = static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(frame.height);
    const std::size_t chromaBytes = static_cast<std::size_t>(frame.width / 2) * static_cast<std::size_t>(frame.height / 2);
    AVBufferRef* buffer = av_buffer_alloc(lumaBytes + 2 * chromaBytes + AV_INPUT_BUFFER_PADDING_SIZE);
    if (buffer == nullptr) {
        return false;
    }
    platform::adviseHugePages(buffer->data, buffer->size);
    av_buffer_unref(&frame.buf[0]);
    frame.buf[0] = buffer;
    frame.data[0] = buffer->data;
    frame.data[1] = frame.data[0] + lumaBytes;
    frame.data[2] = frame.data[1] + chromaBytes;
    frame.linesize[0] = frame.width;
    frame.linesize[1] = frame.width / 2;
    frame.linesize[2] = frame.width / 2;
    return true;
}

// Reads every packet until the end of the input, a read error, a refused write
// or a stop request; `ret` keeps the code that ended the loop.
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
        av_packet_move_ref(m_.pkt.get(), replay_.front().packet.get());
        replayed_ = replay_.front().probe;
        replay_.pop_front();
        return 0;
    }
    replayed_ = ProbeUse{};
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

// False when a write was refused, which ends the loop.
bool TransFormatModel::Conversion::handlePacket(AVPacket& packet) {
    const auto index = static_cast<std::size_t>(packet.stream_index);
    // A stream the demuxer added after the set-up, or one left out, has no output stream.
    if (packet.stream_index < 0 || index >= outputIndex_.size() || outputIndex_[index] < 0) {
        return true;
    }
    if (packet.stream_index == m_.videoindex) {
        ++m_.frame_index;
        if (replayed_.gaveFirstPicture) {
            return handOverFirstPicture() && !outputFailed_;
        }
        if (packet.size > 0 && !replayed_.decoded) {
            decodeVideoPacket(&packet);
        }
        return !outputFailed_;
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
    {
        std::lock_guard<std::mutex> lock(muxer_);
        m_.ret = av_interleaved_write_frame(m_.ofmt_ctx.get(), &packet);  // the muxer takes over the packet
    }
    if (m_.ret < 0) {
        std::printf("audio - av_interleaved_write_frame: %s\n", ffmpeg::errorText(m_.ret).c_str());
        outputFailed_ = true;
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
    while (!outputFailed_) {
        const int result = avcodec_receive_frame(m_.videoCodecCtx.get(), decodeFrame_.get());
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
            return;
        }
        if (result < 0) {
            std::puts("Error while decoding");
            return;
        }
        const bool handedOver = handOverPicture(*decodeFrame_);
        av_frame_unref(decodeFrame_.get());
        if (!handedOver) {
            return;
        }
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
    if (handedOver) {
        receivePictures();
    }
    return handedOver;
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

void TransFormatModel::Conversion::startPictureThreads() {
    inputVideoTimeBase_ = m_.ifmt_ctx->streams[m_.videoindex]->time_base;
    std::vector<ScaledPicture> slots(kScaledPictureSlots);
    for (ScaledPicture& slot : slots) {
        // Packed rows, as the RGB24 picture buffer has them.
        slot.rgb.create(setupHeight_, setupWidth_, CV_8UC3);
        platform::adviseHugePages(slot.rgb.data, slot.rgb.total() * slot.rgb.elemSize());
    }
    scaledPictures_ = std::make_unique<HandOverQueue<ScaledPicture>>(std::move(slots));
    encoderThread_ = std::thread(&Conversion::encodeConvertedPictures, this);
    pictureThread_ = std::thread(&Conversion::convertScaledPictures, this);
}

// Lets the threads finish what was handed over, then joins them; an unexpected
// error there is raised here.
void TransFormatModel::Conversion::finishPictureThreads() {
    scaledPictures_->finish();
    pictureThread_.join();  // it finishes the encoder thread's hand-over in turn
    encoderThread_.join();
    for (const std::exception_ptr& error : {pictureThreadError_, encoderThreadError_}) {
        if (error) {
            std::rethrow_exception(error);
        }
    }
    if (videoWriteResult_ < 0) {
        m_.ret = videoWriteResult_;
    }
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
// alone once the frame loop runs.
void TransFormatModel::Conversion::convertScaledPictures() {
    try {
        while (const ScaledPicture* picture = scaledPictures_->takePublished()) {
            if (!convertScaledPicture(picture->rgb, picture->timestamp)) {
                scaledPictures_->cancel();  // the encoder thread has stopped
                return;
            }
        }
        encoderPictures_->finish();
    } catch (...) {
        pictureThreadError_ = std::current_exception();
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
            if (outputFailed_) {
                encoderPictures_->cancel();
                return;
            }
        }
    } catch (...) {
        encoderThreadError_ = std::current_exception();
        encoderPictures_->cancel();
    }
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

// Scales the picture into the RGB24 picture buffer and unwraps it. Empty when
// the picture cannot be brought to the set-up size.
cv::Mat TransFormatModel::Conversion::unwrapPicture(const AVFrame& picture) {
    if (!scalePicture(picture, m_.dst_data, m_.dst_linesize)) {
        return {};
    }
    return unwrapRgb(cv::Mat(setupHeight_, setupWidth_, CV_8UC3, m_.dst_data[0]));
}

cv::Mat TransFormatModel::Conversion::unwrapRgb(const cv::Mat& rgb) const {
    const int type = m_._mode < 0.01 ? kCylinderType : kSphereType;
    return fisheyeUnwrap(rgb, type, false, 0, 1.0f, cvPoint2D32f(0, 0));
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

// Sends one picture (null: drain) and writes every packet the encoder gives back.
void TransFormatModel::Conversion::encodeAndWrite(const AVFrame* frame) {
    int result = avcodec_send_frame(m_.outVideoCodecCtx.get(), frame);
    while (result >= 0 && !outputFailed_) {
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
    int result = 0;
    {
        std::lock_guard<std::mutex> lock(muxer_);
        result = av_interleaved_write_frame(m_.ofmt_ctx.get(), &packet);  // the muxer takes over the packet
    }
    if (result < 0) {
        // The file would lack pictures, or more: the conversion fails with this code.
        std::printf("video - av_interleaved_write_frame: %s\n", ffmpeg::errorText(result).c_str());
        videoWriteResult_ = result;
        outputFailed_ = true;
    }
}

// The index is written last, so a full disk often shows only here; the I/O
// error flag also holds what a buffered write met.
void TransFormatModel::Conversion::writeTrailer() {
    AVFormatContext& output = *m_.ofmt_ctx;
    const int trailer = av_write_trailer(&output);
    const int failure = trailer < 0 ? trailer : output.pb != nullptr ? output.pb->error : 0;
    if (failure >= 0 || outputFailed_) {
        return;
    }
    platform::logLine("Could not finish the output file: %s", ffmpeg::errorText(failure).c_str());
    outputFailed_ = true;
    if (m_.ret >= 0 || m_.ret == AVERROR_EOF) {
        m_.ret = failure;
    }
}
