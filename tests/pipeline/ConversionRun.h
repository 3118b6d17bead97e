#pragma once

// Whole conversions through TransFormatModel as the window starts them, with
// the callbacks, standard output and log lines they gave.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "pipeline/TransFormatModel.h"
#include "pipeline/TransFormatModelDelegate.h"

namespace conversion_test {

constexpr double kSphere = 11.0 / 7.0;
constexpr double kCylinder = 0.0;

// Records the callbacks with the thread each came on. Like the window, it moves
// its end handling to the main queue, behind the conversion's progress tasks.
class CallbackRecorder : public TransFormatModelDelegate, public std::enable_shared_from_this<CallbackRecorder> {
public:
    struct Event {
        bool isEnd = false;
        double percent = 0.0;
        std::thread::id thread;
    };

    void transFormatProgress(double percent) override;
    void transFormatConvertEnd(bool success) override;

    bool endHandled() const;
    std::vector<bool> ends() const;
    std::vector<Event> events() const;
    std::thread::id endThread() const;

    // Runs on the main queue with every progress callback, when set.
    std::function<void(double)> onProgress;
    // Runs on the conversion's thread with the end callback, first, when set.
    std::function<void(bool)> onEnd;

private:
    mutable std::mutex mutex_;
    std::vector<bool> ends_;
    std::vector<Event> events_;
    std::thread::id endThread_;
    bool endHandled_ = false;
};

struct Outcome {
    std::shared_ptr<CallbackRecorder> recorder;
    std::string output;   // the intermediate MP4's path
    std::string final;    // the final MP4's path, with the metadata step
    std::string printed;  // standard output
    std::string logged;   // standard error: log lines and FFmpeg's own
};

// One conversion as the window starts it (NAME "clip.mov", FPATH the folder of
// the outputs, movPath the input), draining the main queue until the end.
Outcome convert(const std::string& input, double mode, const pipeline_test::TempDir& folder,
                std::shared_ptr<TransFormatModel> model = nullptr, bool isAddSphere = false,
                std::shared_ptr<CallbackRecorder> recorder = nullptr);

bool contains(const std::string& text, const std::string& part);
std::size_t occurrences(const std::string& text, const std::string& part);

const std::string kX264 = "-c:v libx264 -pix_fmt yuv420p";

// ffmpeg arguments of a 384x216 frame with a 216-pixel circle (sphere 216x108,
// cylinder 216x162), with further inputs and output options.
std::string smallFisheye(double seconds, const std::string& inputs, const std::string& outputOptions);

}  // namespace conversion_test
