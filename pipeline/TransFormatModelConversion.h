#pragma once

// The stages of one conversion and the state they share, private to the
// pipeline: the set-up in TransFormatModelConversion.cpp, the reading thread's
// frame loop in TransFormatModelFrameLoop.cpp, the picture and encoder threads
// in TransFormatModelPictureThreads.cpp.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "pipeline/FFmpegPointers.h"
#include "pipeline/HandOverQueue.h"
#include "pipeline/TransFormatModel.h"

class TransFormatModel::Conversion {
public:
    // The projection is taken here, once: the model's mode has a public setter.
    explicit Conversion(TransFormatModel& model)
        : m_(model), projectionType_(model._mode < 0.01 ? kCylinderType : kSphereType) {}
    ~Conversion();
    Conversion(const Conversion&) = delete;
    Conversion& operator=(const Conversion&) = delete;

    // Every stage in order; a stage that fails leaves its code in `ret` and ends the run.
    void run();

private:
    friend class TransFormatModelTestAccess;  // the pipeline tests reach FirstFailure

    // Opening the input and preparing the output.
    bool resetFields();
    bool checkOutputNames();
    bool openInput();
    bool findStreamInfo();
    bool openVideoDecoders();
    bool openVideoDecoder(const AVStream& stream);
    bool requireVideoStream();
    bool allocateDecodeFrames();
    bool probeFirstPicture();
    bool decodeFirstPicture(const AVPacket* packet);
    bool prepareScaler1();
    void unwrapFirstPicture();
    bool createOutputContext();
    bool createOutputStreams();
    bool createCopiedStream(const AVStream& input);
    bool outputCarries(const AVStream& input);
    bool createEncodedStream(const AVStream& input);
    void estimateFrameTotal(const AVStream& input);
    void configureEncoder(const AVCodec& encoder, const AVStream& input);
    bool copyChaptersAndTags();
    bool openOutputFile();
    bool holdOutputNames();
    bool outputNotOpened(int error);
    bool writeHeader();
    bool allocateEncoderFrames();

    // The frame loop and the end of the input.
    std::exception_ptr convertEveryPicture();
    void convertPackets();
    int readPacket();
    int readInputPacket();
    bool stopAsked();
    bool handlePacket(AVPacket& packet);
    bool writeCopiedPacket(AVPacket& packet, int outputIndex);
    int writeToMuxer(AVPacket& packet);
    bool decodeVideoPacket(const AVPacket* packet);
    void sendToDecoder(const AVPacket* packet);
    int receiveDecodedPicture();
    bool receivePictures();
    void drainDecoder();
    bool handOverPicture(const AVFrame& picture);
    bool handOverFirstPicture();
    bool scalePicture(const AVFrame& picture, std::uint8_t* const rgb[4], const int rgbLinesize[4]);
    cv::Mat unwrapRgb(const cv::Mat& rgb) const;
    const AVFrame* matchSetupPicture(const AVFrame& picture);

    // The picture thread unwraps what the reading thread scaled; the encoder
    // thread encodes and writes what the picture thread converted.
    void startPictureThreads();
    std::exception_ptr finishPictureThreads();
    void cancelPictureThreads();
    void convertScaledPictures();
    bool convertScaledPicture(const cv::Mat& rgb, std::int64_t timestamp);
    void encodeConvertedPictures();
    static bool attachI420Buffer(AVFrame& frame);
    static void convertIntoEncoderFrame(const cv::Mat& panorama, AVFrame& frame);
    std::int64_t nextEncoderPts(std::int64_t timestamp);
    void encodeAndWrite(const AVFrame* frame);
    void writeEncodedPacket();
    void drainEncoder();
    void writeTrailer();
    void takeOutcome();
    void reportEarlyEnd() const;

    // The first failure of the conversion, whichever thread met it: a refused
    // write, a read error, a stop request, an unexpected error. Its code is
    // what the end judges; once there is one, nothing more is read, encoded or
    // written but the trailer.
    class FirstFailure {
    public:
        void report(int code) {
            int none = 0;
            code_.compare_exchange_strong(none, code < 0 ? code : AVERROR_UNKNOWN);
        }
        bool happened() const { return code_.load() != 0; }
        int code() const { return code_.load(); }

    private:
        std::atomic<int> code_{0};  // 0 while there is none
    };

    // Projection types of fisheyeUnwrap.
    static constexpr int kSphereType = 1;
    static constexpr int kCylinderType = 2;

    // Decoded pictures scaled to RGB24 and waiting for the unwrap, and unwrapped
    // ones waiting for the encoder: two of each let every stage work on one
    // while the next takes the other.
    static constexpr std::size_t kScaledPictureSlots = 2;
    static constexpr std::size_t kEncoderPictureSlots = 2;

    TransFormatModel& m_;
    const int projectionType_;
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
    // Size and format of scaler 1 and the RGB24 picture buffer: the first picture's.
    int setupWidth_ = 0;
    int setupHeight_ = 0;
    AVPixelFormat setupFormat_ = AV_PIX_FMT_NONE;
    // Brings a picture whose size or format changed to the set-up's.
    ffmpeg::ScalerPtr setupMatcher_;
    ffmpeg::FramePtr matchedPicture_;
    std::int64_t frameDuration_ = 0;  // in the encoder's time base; 0 when the rate is unknown
    std::int64_t lastPts_ = AV_NOPTS_VALUE;
    bool stopped_ = false;
    FirstFailure failure_;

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
    int picturesConverted_ = 0;  // by the picture thread; read once it has been joined
    // Copied packets are written by the reading thread, encoded ones by the encoder thread.
    std::mutex muxer_;
    AVRational inputVideoTimeBase_ = {0, 1};
};
