#pragma once

#include <utility>

#include "pipeline/TransFormatModel.h"
#include "pipeline/TransFormatModelConversion.h"

// Sets and reads the conversion state of a model the way the conversion
// would, so the end path, the scalers and the progress task are tested alone.
class TransFormatModelTestAccess {
public:
    // A conversion's record of its first failure, whose code the end judges.
    using FirstFailure = TransFormatModel::Conversion::FirstFailure;

    explicit TransFormatModelTestAccess(TransFormatModel& model) : model_(model) {}

    void setResult(int result) { model_.ret = result; }
    void setFrameIndex(int frames) { model_.frame_index.store(frames); }
    void setPaths(std::string intermediate, std::string final) {
        model_.out_filename = std::move(intermediate);
        model_.save360 = std::move(final);
    }
    void setInput(ffmpeg::InputContextPtr input) { model_.ifmt_ctx = std::move(input); }
    void setMovieUserData(MovieUserData data) { model_.movieUserData_ = std::move(data); }
    void setOutput(ffmpeg::OutputContextPtr output) {
        model_.ofmt = output ? output->oformat : nullptr;
        model_.ofmt_ctx = std::move(output);
    }
    bool hasInput() const { return model_.ifmt_ctx != nullptr; }
    bool hasOutput() const { return model_.ofmt_ctx != nullptr; }

    AVCodecContext& encoder() { return *ensure(model_.outVideoCodecCtx); }
    SwsContext* scaler1() const { return model_.sws_ctx1.get(); }
    SwsContext* scaler2() const { return model_.sws_ctx2.get(); }
    std::uint8_t* rgbBuffer() const { return model_.dst_data[0]; }
    int rgbLineSize() const { return model_.dst_linesize[0]; }

    void postProgress() { model_.postProgress(); }

private:
    static ffmpeg::CodecContextPtr& ensure(ffmpeg::CodecContextPtr& context) {
        if (!context) {
            context.reset(avcodec_alloc_context3(nullptr));
        }
        return context;
    }

    TransFormatModel& model_;
};
