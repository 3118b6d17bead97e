#include "pipeline/TransFormatModel.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "pipeline/EmbeddedPython.h"
#include "pipeline/FFmpegError.h"
#include "services/Bundle.h"
#include "services/Log.h"

namespace {

// Runs metadata_utils.inputmetadata(inPath, savePath) in an interpreter whose
// home is the "Framework" resource; a stop set in `stop` ends the call. True
// when the call returned.
bool runMetadataModule(const std::string& inPath, const std::string& savePath, const std::atomic<bool>& stop) {
    const std::optional<std::string> home = platform::Bundle::mainBundle().pathForResource("Framework");
    if (!home) {
        platform::logLine("The resource \"Framework\" is missing; no spherical metadata can be written.");
        return false;
    }
    EmbeddedPython python(*home);
    if (!python.importModule("metadata_utils")) {
        return false;
    }
    platform::logLine("导入成功1");
    if (!python.callFunction("inputmetadata", inPath, savePath, &stop)) {
        return false;
    }
    platform::logLine("找到");
    return true;
}

}  // namespace

void TransFormatModel::endOpenFile() {
    // Only a file this conversion opened is its own to remove.
    const bool outputWritten = ofmt_ctx && ofmt_ctx->pb != nullptr;
    ifmt_ctx.reset();
    if (outputWritten) {
        // The close writes out the last buffered bytes: a file that could not
        // be written whole is no result.
        const int closed = ffmpeg::closeOutputFile(*ofmt_ctx);
        if (closed < 0) {
            outputComplete_ = false;
            if (resultIsSuccess()) {
                platform::logLine("Could not close the output file: %s", ffmpeg::errorText(closed).c_str());
                ret = closed;
            }
        }
    }
    ofmt_ctx.reset();
    ofmt = nullptr;
    addMovieUserData();

    const bool stopped = endsByStop();
    const bool converted = !stopped && resultIsSuccess();
    if (converted && _isAddSphere) {
        addSphericalParameters(out_filename.value_or(std::string()), save360.value_or(std::string()));
        return;
    }
    if (!converted) {
        platform::logLine("Error occurred.");
    }
    sendConvertEnd(converted);
    if (outputWritten && stopped) {
        removeUnfinishedIntermediate(Unfinished::Stopped);
    } else if (outputWritten && !converted && !outputComplete_) {
        // A file without its index holds pictures no player can find.
        removeUnfinishedIntermediate(Unfinished::Failed);
    }
    finishConversion();
}

// After the close: FFmpeg's muxer writes moov at the very end of its trailer.
// Through the held file where the conversion opened one, never its name.
void TransFormatModel::addMovieUserData() {
    const MovieUserData data = std::exchange(movieUserData_, MovieUserData{});
    if (data.empty() || !out_filename || !resultIsSuccess() || endsByStop()) {
        return;
    }
    bool changed = false;
    const int written = outputHold_.held()
                            ? writeMovieUserData(outputHold_.descriptor(), *out_filename, data, changed)
                            : writeMovieUserData(*out_filename, data);
    if (written < 0) {
        ret = written;
        // A moov written part of the way leaves a file that no longer plays.
        outputComplete_ = outputComplete_ && !changed;
    }
}

void TransFormatModel::addSphericalParameters(const std::string& inPath, const std::string& savePath) {
    bool success = runMetadataModule(inPath, savePath, stopRequested_);
    std::error_code error;
    if (success && !std::filesystem::exists(savePath, error)) {
        platform::logLine("The metadata step returned without writing %s", savePath.c_str());
        success = false;
    }
    // A stop that came once the final file was written changes nothing.
    const bool stopped = !success && stopRequested_.load();
    if (stopped) {
        platform::logLine("The metadata step was stopped.");
    }
    sendConvertEnd(success);
    if (success) {
        removeIntermediate();
    } else if (stopped) {
        removeUnfinishedIntermediate(Unfinished::Stopped);
    }
    // Otherwise the intermediate file is the user's only result.
    finishConversion();
}
