#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/CFishEyeImgCorrect.h"
#include "pipeline/FFmpegPointers.h"
#include "pipeline/FileModel.h"
#include "pipeline/MovieUserData.h"
#include "pipeline/OutputNameHold.h"
#include "pipeline/TransFormatModelDelegate.h"

// Carries one video conversion: opens the input, unwraps every picture, encodes
// H.264 into an intermediate MP4, then writes the final copy with spherical
// metadata. It runs on a thread of its own and reports to its delegate.
//
// One conversion at a time in the process: the unwrap cache, the embedded
// interpreter and a model's fields each serve one.
class TransFormatModel : public std::enable_shared_from_this<TransFormatModel> {
public:
    using OptionalString = std::optional<std::string>;

    // The new model, holding `cfish` (not owned); every other field is zero.
    static std::shared_ptr<TransFormatModel> initWithCfish(CFishEyeImgCorrect* cfish);

    ~TransFormatModel();
    TransFormatModel(const TransFormatModel&) = delete;
    TransFormatModel& operator=(const TransFormatModel&) = delete;

    // Takes the record's paths and starts toMP4 on a new thread; returns at once.
    // Refused, with a log line, while any conversion of the process runs. A
    // thread that cannot be started ends the conversion at once as a failure.
    void startTrans(std::shared_ptr<FileModel> model, double mode, bool isAddSphere);

    // Scaler 1: decoded pictures of `picture`'s size and format to packed RGB24
    // at that size, and the RGB24 picture buffer for one of them. The probe
    // scales the first picture into that buffer to learn the panorama's size;
    // the frame loop scales every picture into hand-over buffers of its own.
    // False when the format cannot be read, or the scaler or the buffer cannot be made.
    bool setupScalerSws_ctx1(const AVFrame& picture);
    // Scaler 2: RGB24 to YUV 4:2:0 at the encoder's size. No picture passes
    // through it: the picture thread converts each panorama with OpenCV
    // straight into an encoder frame.
    bool setupScalerSws_ctx2();
    void closeScaler1();
    void closeScaler2();

    // The whole conversion, on the conversion thread.
    void toMP4();
    // The conversion's last step: release input and output, judge `ret`, then
    // the metadata step or the end callback.
    void endOpenFile();
    // Writes `savePath`, a copy of `inPath` carrying spherical metadata, through
    // the embedded interpreter, then sends the end callback.
    void addSphericalParameters(const std::string& inPath, const std::string& savePath);

    // Asks a running conversion to stop, from any thread: it stops reading, or
    // its metadata step stops, and it ends as a failure that leaves no output
    // file behind. A step that has finished its final file is not undone.
    void requestStop();
    // Whether a conversion of this process is running.
    static bool isConversionRunning();

    // Properties.
    const std::shared_ptr<std::vector<std::uint8_t>>& rgb() const { return _rgb; }
    void setRgb(std::shared_ptr<std::vector<std::uint8_t>> rgb) { _rgb = std::move(rgb); }
    const std::shared_ptr<FileModel>& model() const { return _model; }
    void setModel(std::shared_ptr<FileModel> model) { _model = std::move(model); }
    bool isAddSphere() const { return _isAddSphere; }
    void setIsAddSphere(bool isAddSphere) { _isAddSphere = isAddSphere; }
    std::int64_t totalFps() const { return _totalFps.load(); }
    void setTotalFps(std::int64_t totalFps) { _totalFps.store(totalFps); }
    const std::shared_ptr<TransFormatModelDelegate>& delegate() const { return _delegate; }
    void setDelegate(std::shared_ptr<TransFormatModelDelegate> delegate) { _delegate = std::move(delegate); }
    double mode() const { return _mode; }
    void setMode(double mode) { _mode = mode; }
    CFishEyeImgCorrect* cfish() const { return _cfish; }
    void setCfish(CFishEyeImgCorrect* cfish) { _cfish = cfish; }

    // Read-only views for tests and tools.
    const OptionalString& inFilename() const { return in_filename; }
    const OptionalString& outFilename() const { return out_filename; }
    const OptionalString& savePath360() const { return save360; }
    int lastResult() const { return ret; }
    int frameIndex() const { return frame_index.load(); }
    int outWidth() const { return _outWidth; }
    int outHeight() const { return _outHeight; }

private:
    // The pipeline tests drive a model's conversion state through it.
    friend class TransFormatModelTestAccess;

    TransFormatModel() = default;

    // Posts the progress task to the main queue: when it runs it reports
    // frame_index / _totalFps * 100 as they are then.
    void postProgress();
    // startTrans once the guard is held: takes the paths and starts the thread.
    void startConversionThread(std::shared_ptr<FileModel> model, double mode, bool isAddSphere);
    void sendConvertEnd(bool success);
    // Whether `ret` says the conversion got to its end: 0 or more, or FFmpeg's end of file.
    bool resultIsSuccess() const;
    // Whether the conversion ends because a stop was asked for, rather than by
    // a failure of its own.
    bool endsByStop() const;
    // Removes the intermediate file that this conversion wrote, if its name
    // still names it, with a log line: after a stop, or a failure that left it
    // without its trailer, it is no result.
    enum class Unfinished { Stopped, Failed };
    void removeUnfinishedIntermediate(Unfinished why);
    // Removes the intermediate file; true when it was there to remove.
    bool removeIntermediate();
    // The end path's last step: lets the output names and the next conversion
    // of the process go.
    void finishConversion();
    // Adds the QuickTime user data that the conversion planned to its closed
    // output; a file that cannot take it fails the conversion.
    void addMovieUserData();

    // The stages of toMP4 and the state they share (TransFormatModelConversion.cpp).
    class Conversion;

    // FFmpeg's interrupt callback for reading. FFmpeg asks it before each of
    // its reads, never during one: a read that the system holds (a FIFO that
    // nobody feeds) is not ended by it, hence the conversion opens regular
    // files only. Reading ends once a stop is asked for.
    static int interruptReading(void* model);

    const AVOutputFormat* ofmt = nullptr;               // not owned
    ffmpeg::InputContextPtr ifmt_ctx;
    ffmpeg::OutputContextPtr ofmt_ctx;
    ffmpeg::CodecContextPtr videoCodecCtx;              // the decoder
    ffmpeg::CodecContextPtr audioCodecCtx;
    ffmpeg::CodecContextPtr outVideoCodecCtx;           // the H.264 encoder
    AVCodecParameters* outAudioCodecCtx = nullptr;      // not owned: last copied output stream
    ffmpeg::PacketPtr pkt;
    OptionalString in_filename;
    OptionalString out_filename;
    OptionalString save360;
    int ret = 0;
    int i = 0;
    int videoindex = -1;
    int audioindex = -1;
    std::atomic<int> frame_index{0};                    // read by progress tasks on the main thread
    int _outWidth = 0;
    int _outHeight = 0;
    ffmpeg::ScalerPtr sws_ctx1;
    ffmpeg::ScalerPtr sws_ctx2;
    std::uint8_t* dst_data[4] = {nullptr, nullptr, nullptr, nullptr};  // dst_data[0] owns the RGB24 block
    int dst_linesize[4] = {0, 0, 0, 0};
    bool _isAddSphere = false;
    std::shared_ptr<TransFormatModelDelegate> _delegate;
    double _mode = 0.0;
    CFishEyeImgCorrect* _cfish = nullptr;               // not owned
    std::shared_ptr<std::vector<std::uint8_t>> _rgb;
    std::shared_ptr<FileModel> _model;
    std::atomic<std::int64_t> _totalFps{0};             // read by progress tasks on the main thread
    std::atomic<bool> stopRequested_{false};
    OutputNameHold outputHold_;
    // The intermediate's trailer was written and every byte reached the file:
    // it plays, so a failure after it leaves a file worth keeping.
    bool outputComplete_ = false;
    MovieUserData movieUserData_;  // planned with the output's tags, taken by addMovieUserData
};
