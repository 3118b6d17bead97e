#include "pipeline/TransFormatModel.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

#include "pipeline/EmbeddedPython.h"
#include "pipeline/RgbScaler.h"
#include "services/BackgroundThread.h"
#include "services/HugePages.h"
#include "services/Log.h"
#include "services/MainQueue.h"

namespace {

// Held from a start until the end path has finished with the model's fields and
// files, so one conversion runs at a time in the process.
std::atomic<bool> conversionRunning{false};

}  // namespace

std::shared_ptr<TransFormatModel> TransFormatModel::initWithCfish(CFishEyeImgCorrect* cfish) {
    std::shared_ptr<TransFormatModel> model(new TransFormatModel());
    model->_cfish = cfish;
    return model;
}

TransFormatModel::~TransFormatModel() {
    ifmt_ctx.reset();
    av_freep(&dst_data[0]);
}

void TransFormatModel::startTrans(std::shared_ptr<FileModel> model, double mode, bool isAddSphere) {
    if (!model) {
        platform::logLine("No file to convert.");
        return;
    }
    bool idle = false;
    if (!conversionRunning.compare_exchange_strong(idle, true)) {
        platform::logLine("A conversion is already running; the new one is not started.");
        return;
    }
    try {
        startConversionThread(std::move(model), mode, isAddSphere);
    } catch (const std::exception& error) {
        // No conversion runs, so nothing else would end this one: the window
        // waits for the end, and the next start for the guard.
        platform::logLine("The conversion could not be started: %s", error.what());
        sendConvertEnd(false);
        finishConversion();
    }
}

void TransFormatModel::startConversionThread(std::shared_ptr<FileModel> model, double mode, bool isAddSphere) {
    _model = std::move(model);
    _mode = mode;
    _isAddSphere = isAddSphere;
    in_filename = _model->movPath();
    if (_mode < 0.01) {
        out_filename = _model->videoPathCylinder();
        if (_isAddSphere) {
            save360 = _model->videoPathCylinder360();
        }
    } else {
        out_filename = _model->videoPathSphere();
        if (_isAddSphere) {
            save360 = _model->videoPathSphere360();
        }
    }
    stopRequested_.store(false);
    platform::performInBackground(shared_from_this(), &TransFormatModel::toMP4);
}

bool TransFormatModel::isConversionRunning() { return conversionRunning.load(); }

void TransFormatModel::requestStop() {
    stopRequested_.store(true);
    EmbeddedPython::interruptCallWatching(stopRequested_);
}

// Reading and opening end with FFmpeg's AVERROR_EXIT once a stop is asked for;
// a conversion that got to its end meanwhile is stopped before its metadata
// step. Any other failure came first and is the conversion's own.
bool TransFormatModel::endsByStop() const {
    return stopRequested_.load() && (ret == AVERROR_EXIT || resultIsSuccess());
}

bool TransFormatModel::resultIsSuccess() const { return ret >= 0 || ret == AVERROR_EOF; }

void TransFormatModel::removeUnfinishedIntermediate(Unfinished why) {
    if (!removeIntermediate()) {
        return;
    }
    const char* path = out_filename ? out_filename->c_str() : "";
    if (why == Unfinished::Stopped) {
        platform::logLine("The conversion was stopped; its unfinished file %s is removed.", path);
    } else {
        platform::logLine("The output file %s could not be finished and cannot be played; it is removed.", path);
    }
}

bool TransFormatModel::removeIntermediate() {
    // The held file, whatever stands at its name now; by its name when a
    // caller of the metadata step opened none.
    if (outputHold_.held()) {
        return outputHold_.removeFile();
    }
    std::error_code error;
    return out_filename && std::filesystem::remove(*out_filename, error);
}

int TransFormatModel::interruptReading(void* model) {
    return static_cast<const TransFormatModel*>(model)->stopRequested_.load() ? 1 : 0;
}

void TransFormatModel::finishConversion() {
    outputHold_.release();
    conversionRunning.store(false);
}

void TransFormatModel::sendConvertEnd(bool success) {
    if (_delegate) {
        _delegate->transFormatConvertEnd(success);
    }
}

bool TransFormatModel::setupScalerSws_ctx1(const AVFrame& picture) {
    closeScaler1();
    av_freep(&dst_data[0]);
    std::fill(std::begin(dst_data), std::end(dst_data), nullptr);
    std::fill(std::begin(dst_linesize), std::end(dst_linesize), 0);
    const int width = picture.width;
    const int height = picture.height;
    const auto source = static_cast<AVPixelFormat>(picture.format);
    // libswscale aborts the process on a source format it cannot read.
    if (!sws_isSupportedInput(source)) {
        const char* name = av_get_pix_fmt_name(source);
        platform::logLine("Pictures in the pixel format %s cannot be converted.", name != nullptr ? name : "none");
        return false;
    }
    // Packed rows (alignment 1), so the unwrap can read the block as one matrix.
    if (av_image_check_size(static_cast<unsigned>(width), static_cast<unsigned>(height), 0, nullptr) < 0) {
        return false;
    }
    const std::size_t bytes = ffmpeg::packedRgb24BufferSize(width, height);
    auto* block = static_cast<std::uint8_t*>(av_malloc(bytes));
    if (block == nullptr ||
        av_image_fill_arrays(dst_data, dst_linesize, block, AV_PIX_FMT_RGB24, width, height, 1) < 0) {
        av_free(block);
        std::fill(std::begin(dst_data), std::end(dst_data), nullptr);
        return false;
    }
    platform::adviseHugePages(dst_data[0], bytes);
    sws_ctx1 = ffmpeg::makeRgb24Scaler(picture);
    return sws_ctx1 != nullptr;
}

bool TransFormatModel::setupScalerSws_ctx2() {
    closeScaler2();
    if (!outVideoCodecCtx) {
        return false;
    }
    const int width = outVideoCodecCtx->width;
    const int height = outVideoCodecCtx->height;
    sws_ctx2.reset(sws_getContext(width, height, AV_PIX_FMT_RGB24, width, height, AV_PIX_FMT_YUV420P, SWS_BICUBIC,
                                  nullptr, nullptr, nullptr));
    return sws_ctx2 != nullptr;
}

void TransFormatModel::closeScaler1() { sws_ctx1.reset(); }

void TransFormatModel::closeScaler2() { sws_ctx2.reset(); }

void TransFormatModel::postProgress() {
    // The task carries no values: it reports the counters as they are when it runs.
    platform::dispatchAsyncMain([self = shared_from_this()] {
        const std::int64_t total = self->_totalFps.load();
        const int frames = self->frame_index.load();
        if (total > 0 && self->_delegate) {
            self->_delegate->transFormatProgress(static_cast<double>(frames) / static_cast<double>(total) * 100.0);
        }
    });
}
