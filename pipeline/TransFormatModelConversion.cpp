// The conversion of one video: open and probe the input, learn the panorama
// size from the first picture, prepare the MP4 output (H.264 for the video,
// copies of the other streams it can carry, the input's chapters and tags),
// then decode, unwrap, encode and write every picture, drain the codecs and
// write the trailer. Any failed write of the output fails the conversion.
//
// The frame loop runs on three threads, each picture passing through them in
// order: this one reads, writes the copied packets, decodes (libavcodec adds
// threads of its own) and scales each picture to RGB24; the picture thread
// unwraps it and converts it into an encoder frame; the encoder thread encodes
// and writes it. The unwrap and the progress posts belong to the picture
// thread alone, the encoder to the encoder thread; the muxer is shared under
// a lock. This file holds the stages up to the frame loop.

#include "pipeline/TransFormatModelConversion.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <sched.h>
#include <unistd.h>

#include <opencv2/core.hpp>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include "pipeline/FFmpegError.h"
#include "pipeline/MovieUserData.h"
#include "pipeline/OutputNameLimits.h"
#include "services/HugePages.h"
#include "services/Log.h"

namespace {

// The probe pass keeps what it reads for the frame loop; a video stream that
// gives no picture before what it kept costs this much is taken as one that
// never decodes.
constexpr std::size_t kMaxProbeBytes = std::size_t{256} << 20;
// A kept packet's cost beyond its payload, so that millions of tiny packets
// are bounded like a few large ones: the packet, its buffer and their
// references take about 600 bytes here.
constexpr std::size_t kKeptPacketCost = 1024;

// Most threads the decoder gets.
constexpr unsigned kDecoderThreads = 4;

// The CPUs this process may run on (a taskset or a container's cpuset may
// allow fewer than the machine has).
unsigned usableCpus() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&allowed));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

bool isUsable(AVRational rational) { return rational.num > 0 && rational.den > 0; }

// A cover picture: one still image that players show, not video to convert.
bool isAttachedPicture(const AVStream& stream) {
    return stream.codecpar->codec_type == AVMEDIA_TYPE_VIDEO && (stream.disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
}

// Whether the muxer can describe the stream, as far as its tables tell:
// otherwise its header would fail and take the whole conversion with it.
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

// The input stream's tags (language, title, handler name...). From a video's
// "timecode" the MP4 muxer would make a timecode track, which the output
// leaves out like the input's own.
int copyTags(AVStream& output, const AVStream& input) {
    const int result = av_dict_copy(&output.metadata, input.metadata, 0);
    av_dict_set(&output.metadata, "timecode", nullptr, 0);
    return result;
}

// A copy of the input stream: codec parameters, tags and disposition. The
// panorama is the default video, so no other video stream stays one.
int copyStream(AVStream& output, const AVStream& input) {
    int result = avcodec_parameters_copy(output.codecpar, input.codecpar);
    output.codecpar->codec_tag = 0;  // the input container's tag may mean nothing in MP4
    output.disposition = input.disposition;  // a cover picture stays a cover picture
    if (input.codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        output.disposition &= ~AV_DISPOSITION_DEFAULT;
    }
    if (result >= 0) {
        result = copyTags(output, input);
    }
    return result;
}

// Whether the muxer's header takes the copied stream, tried on a throwaway
// output in memory. Some refusals show only there: to FFmpeg 5.1's MP4 muxer
// FLAC is "experimental" and MP3 below 16 kHz "not standard".
bool headerTakes(const AVOutputFormat& format, const AVStream& input) {
    AVIOContext* io = nullptr;
    if (avio_open_dyn_buf(&io) < 0) {
        return false;
    }
    const ffmpeg::DynamicBufferPtr memory(io);
    AVFormatContext* context = nullptr;
    if (avformat_alloc_output_context2(&context, &format, nullptr, nullptr) < 0) {
        return false;
    }
    const ffmpeg::BareOutputContextPtr trial(context);
    trial->pb = memory.get();
    AVStream* stream = avformat_new_stream(trial.get(), nullptr);
    return stream != nullptr && copyStream(*stream, input) >= 0 && avformat_write_header(trial.get(), nullptr) >= 0;
}

// Whether a link at a path counts by what it leads to, or by itself.
enum class LinksAt { Target, NameItself };

// Whether something other than a regular file stands at `path`, which is then
// refused with a log line: a FIFO blocks whoever opens or reads it, for good
// when nobody is at its other end, and a folder or a device is no video file.
bool isOtherThanAFile(const std::string& path, const char* role, LinksAt links = LinksAt::Target) {
    std::error_code error;
    const std::filesystem::file_status status = links == LinksAt::Target ? std::filesystem::status(path, error)
                                                                         : std::filesystem::symlink_status(path, error);
    if (error || !std::filesystem::exists(status) || std::filesystem::is_regular_file(status) ||
        std::filesystem::is_symlink(status)) {
        return false;
    }
    platform::logLine("%s %s is not a regular file; it is not opened.", role, path.c_str());
    return true;
}

struct ChapterFreer {
    void operator()(AVChapter* chapter) const {
        av_dict_free(&chapter->metadata);
        av_free(chapter);
    }
};

// Every chapter of the input with its title, those past the end too, as
// FFmpeg's remux keeps them. The output's timeline is the input's, so the
// times stay in their own time base; the muxer converts them to its own.
int copyChapters(AVFormatContext& output, const AVFormatContext& input) {
    if (input.nb_chapters == 0) {
        return 0;
    }
    void* grown = av_realloc_array(output.chapters, output.nb_chapters + input.nb_chapters, sizeof(AVChapter*));
    if (grown == nullptr) {
        return AVERROR(ENOMEM);
    }
    output.chapters = static_cast<AVChapter**>(grown);
    for (unsigned int k = 0; k < input.nb_chapters; ++k) {
        const AVChapter& from = *input.chapters[k];
        std::unique_ptr<AVChapter, ChapterFreer> chapter(static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter))));
        if (!chapter) {
            return AVERROR(ENOMEM);
        }
        chapter->id = from.id;
        chapter->time_base = from.time_base;
        chapter->start = from.start;
        chapter->end = from.end;
        if (av_dict_copy(&chapter->metadata, from.metadata, 0) < 0) {
            return AVERROR(ENOMEM);
        }
        output.chapters[output.nb_chapters++] = chapter.release();  // the context frees it now
    }
    return 0;
}

// FFmpeg's demuxers give a tag in a language twice, as "title" and
// "title-eng": the copy holds nothing that the plain tag does not.
bool isLanguageCopy(const AVDictionary* tags, const AVDictionaryEntry& tag) {
    const char* dash = std::strrchr(tag.key, '-');
    if (dash == nullptr || !isLanguageCode(dash + 1)) {
        return false;
    }
    const std::string plainKey(tag.key, static_cast<std::size_t>(dash - tag.key));
    const AVDictionaryEntry* plain = av_dict_get(tags, plainKey.c_str(), nullptr, 0);
    return plain != nullptr && std::strcmp(plain->value, tag.value) == 0;
}

// The input container's tags (recording date and place, camera, title...)
// but for what described the input's own file: its brands, and its encoder,
// which the header replaces with the muxer's own name anyway; and but for the
// demuxer's language copies, which written back would be tags of their own.
int copyContainerTags(AVFormatContext& output, const AVFormatContext& input) {
    const int result = av_dict_copy(&output.metadata, input.metadata, 0);
    for (const char* stale : {"encoder", "major_brand", "minor_version", "compatible_brands"}) {
        av_dict_set(&output.metadata, stale, nullptr, 0);
    }
    std::vector<std::string> copies;
    const AVDictionaryEntry* tag = nullptr;
    while ((tag = av_dict_get(output.metadata, "", tag, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
        if (isLanguageCopy(output.metadata, *tag)) {
            copies.emplace_back(tag->key);
        }
    }
    for (const std::string& copy : copies) {
        av_dict_set(&output.metadata, copy.c_str(), nullptr, 0);
    }
    return result;
}

// The tags that FFmpeg 5.1's MP4 muxer writes by default: its iTunes list and
// the date (also in mvhd).
constexpr const char* kTagsOfTheItunesList[] = {
    "title", "artist", "album_artist", "composer", "album", "date", "comment", "genre", "copyright", "grouping",
    "lyrics", "description", "synopsis", "show", "episode_id", "network", "keywords", "episode_sort",
    "season_number", "media_type", "hd_video", "gapless_playback", "compilation", "track", "disc",
    "creation_time"};

bool isInTheItunesList(const char* key) {
    return std::any_of(std::begin(kTagsOfTheItunesList), std::end(kTagsOfTheItunesList),
                       [key](const char* listed) { return av_strcasecmp(key, listed) == 0; });
}

// The tags the iTunes list has no item for (Apple's keys...), in
// alphabetical order and comma-separated.
std::string tagsOutsideTheItunesList(const AVDictionary* tags) {
    std::vector<std::string> keys;
    const AVDictionaryEntry* tag = nullptr;
    while ((tag = av_dict_get(tags, "", tag, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
        if (!isInTheItunesList(tag->key)) {
            keys.emplace_back(tag->key);
        }
    }
    std::sort(keys.begin(), keys.end());
    std::string outside;
    for (const std::string& key : keys) {
        outside += (outside.empty() ? "" : ", ") + key;
    }
    return outside;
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

// FFmpeg's r_frame_rate, its guess from the first timestamps, is the time
// base's own rate (90000 in an MPEG-TS) when the stream information saw too
// few pictures, as for a video that starts late: no rate of the pictures.
bool hasRealRateGuess(const AVStream& stream) {
    return isUsable(stream.r_frame_rate) && av_cmp_q(stream.r_frame_rate, av_inv_q(stream.time_base)) != 0;
}

// The rate of the stream's pictures: r_frame_rate where it is a real one, else
// what the decoder read from the first picture's bitstream (the few pictures
// that left r_frame_rate unknown make a poor average), else the average.
AVRational frameRateOf(const AVStream& stream, const AVCodecContext& decoder) {
    if (hasRealRateGuess(stream)) {
        return stream.r_frame_rate;
    }
    if (isUsable(decoder.framerate)) {
        return decoder.framerate;
    }
    return isUsable(stream.avg_frame_rate) ? stream.avg_frame_rate : stream.r_frame_rate;
}

}  // namespace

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
    if (!resetFields() || !checkOutputNames() || !openInput() || !findStreamInfo() || !openVideoDecoders() ||
        !requireVideoStream() || !allocateDecodeFrames() || !probeFirstPicture() || !prepareScaler1()) {
        return;
    }
    unwrapFirstPicture();
    av_dump_format(m_.ifmt_ctx.get(), 0, inPath_.c_str(), 0);
    if (!createOutputContext() || !createOutputStreams() || !copyChaptersAndTags()) {
        return;
    }
    av_dump_format(m_.ofmt_ctx.get(), 0, outPath_.c_str(), 1);
    if (!openOutputFile() || !writeHeader() || !allocateEncoderFrames()) {
        return;
    }
    m_.setupScalerSws_ctx2();
    const std::exception_ptr unexpected = convertEveryPicture();
    writeTrailer();
    takeOutcome();
    reportEarlyEnd();
    if (unexpected) {
        std::rethrow_exception(unexpected);
    }
}

// The frame loop and the drains. An unexpected error on any of the three
// threads ends them all and comes back here, so that the trailer is still
// written and what was written can be read.
std::exception_ptr TransFormatModel::Conversion::convertEveryPicture() {
    try {
        startPictureThreads();
        convertPackets();
        drainDecoder();
        if (std::exception_ptr error = finishPictureThreads()) {
            return error;
        }
        drainEncoder();
        return nullptr;
    } catch (...) {
        failure_.report(AVERROR_EXTERNAL);
        cancelPictureThreads();
        return std::current_exception();
    }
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
    m_.outputComplete_ = false;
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

// A name that cannot exist would show only at the end, after the whole video.
bool TransFormatModel::Conversion::checkOutputNames() {
    const std::optional<std::string> problem =
        outputNameProblem(outPath_, m_._isAddSphere ? m_.save360 : std::nullopt);
    if (problem) {
        platform::logLine("%s", problem->c_str());
        m_.ret = AVERROR(ENAMETOOLONG);
        return false;
    }
    return true;
}

bool TransFormatModel::Conversion::openInput() {
    AVFormatContext* input = isOtherThanAFile(inPath_, "The input") ? nullptr : avformat_alloc_context();
    if (input != nullptr) {
        input->interrupt_callback = {&TransFormatModel::interruptReading, &m_};
    }
    // On failure avformat_open_input frees the context.
    if (input == nullptr || avformat_open_input(&input, inPath_.c_str(), nullptr, nullptr) < 0) {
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
    // cores from the unwrap and the encoder. Half the CPUs: on two, frame
    // threads cost about 30 % more decoding and as much memory again as one.
    m_.videoCodecCtx->thread_count = static_cast<int>(std::clamp(usableCpus() / 2, 1u, kDecoderThreads));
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

bool TransFormatModel::Conversion::allocateDecodeFrames() {
    decodeFrame_.reset(av_frame_alloc());
    firstPicture_.reset(av_frame_alloc());
    if (!decodeFrame_ || !firstPicture_) {
        platform::logLine("Could not allocate the decode frame.");
        m_.ret = AVERROR(ENOMEM);
        return false;
    }
    return true;
}

// Decodes up to the first picture, from which scaler 1 is made and the
// panorama's size learnt. What it reads and the picture are kept, and the
// decoder goes on from there, so the frame loop loses nothing and decodes
// nothing twice.
bool TransFormatModel::Conversion::probeFirstPicture() {
    std::size_t keptCost = 0;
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
        keptCost += static_cast<std::size_t>(std::max(packet.size, 0)) + kKeptPacketCost;
        replay_.push_back(ReadPacket{std::move(kept), {}});
        if (keptCost > kMaxProbeBytes) {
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
    if (!pictureSeen && keptCost <= kMaxProbeBytes) {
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

// Sends one packet (null: the end of the input) and keeps the first picture
// that comes out. True when there was one.
bool TransFormatModel::Conversion::decodeFirstPicture(const AVPacket* packet) {
    sendToDecoder(packet);
    if (receiveDecodedPicture() < 0) {
        return false;
    }
    av_frame_move_ref(firstPicture_.get(), decodeFrame_.get());
    return true;
}

// Scaler 1 and the RGB24 picture buffer at the first picture's size and format:
// behind a large stream the stream information may have left both unknown.
// Later pictures that differ are brought to these.
bool TransFormatModel::Conversion::prepareScaler1() {
    if (!m_.setupScalerSws_ctx1(*firstPicture_)) {
        platform::logLine("Could not set up the scaler for the decoded pictures.");
        m_.ret = -1;
        return false;
    }
    setupWidth_ = firstPicture_->width;
    setupHeight_ = firstPicture_->height;
    setupFormat_ = static_cast<AVPixelFormat>(firstPicture_->format);
    return true;
}

// The first picture scaled into the RGB24 picture buffer and unwrapped, once,
// to learn the panorama's size.
void TransFormatModel::Conversion::unwrapFirstPicture() {
    const AVFrame& picture = *firstPicture_;
    sws_scale(m_.sws_ctx1.get(), picture.data, picture.linesize, 0, setupHeight_, m_.dst_data, m_.dst_linesize);
    const cv::Mat panorama = unwrapRgb(cv::Mat(setupHeight_, setupWidth_, CV_8UC3, m_.dst_data[0]));
    m_._outWidth = panorama.cols;
    m_._outHeight = panorama.rows;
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
    if (outputCanCarry(*m_.ofmt_ctx, input) && headerTakes(*m_.ofmt, input)) {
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
    m_.ret = copyStream(*output, input);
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
    // The panorama is what players are to show: the default video, with the input's tags.
    output->disposition = input.disposition | AV_DISPOSITION_DEFAULT;
    if (copyTags(*output, input) < 0) {
        m_.ret = AVERROR(ENOMEM);
        return false;
    }
    av_dict_set(&output->metadata, "encoder", nullptr, 0);  // it names the input's encoder, not ours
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
    const double frameRate = av_q2d(frameRateOf(input, *m_.videoCodecCtx));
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
    const AVRational frameRate = isUsable(input.avg_frame_rate) ? input.avg_frame_rate : frameRateOf(input, decoder);
    context.me_range = 32;
    context.max_qdiff = 4;
    context.qmin = 10;
    context.qmax = 30;
    context.qcompress = 0.0f;
    context.width = m_._outWidth;
    context.height = m_._outHeight;
    context.codec_id = encoder.id;
    // The stream's own time base holds every picture's time exactly; the
    // decoder's follows the rate the bitstream declares (1/48 for 24 fps
    // H.264), which a variable-rate or re-timed stream does not keep.
    context.time_base = isUsable(input.time_base)     ? input.time_base
                        : isUsable(decoder.time_base) ? decoder.time_base
                                                      : av_inv_q(frameRate);
    context.bit_rate = decoder.bit_rate;
    context.pix_fmt = AV_PIX_FMT_YUV420P;
    context.gop_size = decoder.gop_size;
    context.max_b_frames = decoder.max_b_frames;
    // x264 paces its rate control by the frame rate; without one it takes the time base for it.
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

// The make, the model and the place become QuickTime user-data items, added
// once the muxer has closed the file. Other tags outside the MP4 muxer's
// iTunes list need its metadata keys, which take the list's place; but a
// cover picture has no other box than the list's.
bool TransFormatModel::Conversion::copyChaptersAndTags() {
    AVFormatContext& output = *m_.ofmt_ctx;
    m_.ret = copyChapters(output, *m_.ifmt_ctx);
    if (m_.ret >= 0) {
        m_.ret = copyContainerTags(output, *m_.ifmt_ctx);
    }
    if (m_.ret < 0) {
        platform::logLine("Could not copy the input's chapters and tags: %s", ffmpeg::errorText(m_.ret).c_str());
        return false;
    }
    const bool hasCover = std::any_of(output.streams, output.streams + output.nb_streams,
                                      [](const AVStream* stream) { return isAttachedPicture(*stream); });
    m_.movieUserData_ = takeMovieUserData(&output.metadata, m_.ifmt_ctx->metadata, hasCover);
    const std::string outside = tagsOutsideTheItunesList(output.metadata);
    if (outside.empty()) {
        return true;
    }
    if (hasCover) {
        platform::logLine("The tags %s cannot be carried by the %s output beside its cover picture; they are left out.",
                          outside.c_str(), m_.ofmt->name);
        return true;
    }
    m_.ret = av_opt_set(&output, "movflags", "+use_metadata_tags", AV_OPT_SEARCH_CHILDREN);
    if (m_.ret == AVERROR_OPTION_NOT_FOUND) {
        m_.ret = 0;  // a muxer of another kind takes the tags it knows
    }
    if (m_.ret < 0) {
        platform::logLine("Could not ask the %s muxer for metadata keys: %s", m_.ofmt->name,
                          ffmpeg::errorText(m_.ret).c_str());
        return false;
    }
    return true;
}

bool TransFormatModel::Conversion::openOutputFile() {
    // A link at the intermediate's name is replaced, not followed: only its own type counts.
    if (isOtherThanAFile(outPath_, "The output file", LinksAt::NameItself) ||
        (m_._isAddSphere && isOtherThanAFile(m_.save360.value_or(std::string()), "The final file"))) {
        m_.ret = AVERROR(EINVAL);
        return false;
    }
    if (m_.ofmt->flags & AVFMT_NOFILE) {
        return true;
    }
    // A link at the output's name may lead back to the input: the user would
    // not expect the conversion to take its place.
    std::error_code ignored;
    if (std::filesystem::equivalent(inPath_, outPath_, ignored)) {
        platform::logLine("The output file %s is the input file itself; it is not overwritten.", outPath_.c_str());
        m_.ret = AVERROR(EEXIST);
        return false;
    }
    if (!holdOutputNames()) {
        return false;
    }
    // The muxer writes through the hold's descriptor, never through the name.
    const int descriptor = m_.outputHold_.descriptor();
    if (ftruncate(descriptor, 0) != 0) {
        return outputNotOpened(AVERROR(errno));
    }
    m_.ofmt_ctx->pb = ffmpeg::openDescriptorOutput(descriptor);
    if (m_.ofmt_ctx->pb == nullptr) {
        return outputNotOpened(AVERROR(ENOMEM));
    }
    m_.ofmt_ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    return true;
}

// Says why, with the system's words: false, for the stage to return.
bool TransFormatModel::Conversion::outputNotOpened(int error) {
    m_.ret = error;
    platform::logLine("Could not open the output file %s: %s", outPath_.c_str(), ffmpeg::errorText(error).c_str());
    return false;
}

// Two conversions into one name, from this process or another, would write one
// file at once: the second one stops here, before it changes anything.
bool TransFormatModel::Conversion::holdOutputNames() {
    OutputNameHold& hold = m_.outputHold_;
    switch (hold.acquire(outPath_)) {
        case OutputNameHold::Outcome::Held:
            if (hold.removedALink()) {
                platform::logLine("A link stood at the output file's name %s; it is removed and the file made anew.",
                                  outPath_.c_str());
            }
            return true;
        case OutputNameHold::Outcome::Busy:
            platform::logLine("Another conversion is writing %s; this one stops and leaves it alone.",
                              outPath_.c_str());
            m_.ret = AVERROR(EBUSY);
            return false;
        case OutputNameHold::Outcome::Failed:
            return outputNotOpened(AVERROR(hold.error()));
    }
    return false;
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
