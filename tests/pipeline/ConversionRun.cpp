/*
 * Runs one whole conversion through TransFormatModel, pumping the shared main queue on the test
 * thread until the recorder's end handler has run. It collects the callbacks, captured stdout and
 * stderr, and output paths into an Outcome. CallbackRecorder is the delegate: both callbacks
 * append under one mutex, and the end callback posts a main-queue task that sets endHandled, which
 * convert's loop waits on. After that, background threads are joined and the queue drained again
 * before the captures are read.
 */
#include "ConversionRun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "ConversionFixtures.h"
#include "pipeline/FileModel.h"
#include "services/BackgroundThread.h"
#include "services/MainQueue.h"

namespace conversion_test {

void CallbackRecorder::transFormatProgress(double percent) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back({false, percent, std::this_thread::get_id()});
    }
    // Called outside the lock, so the handler may call events() or ends() without deadlocking on
    // the non-recursive mutex.
    if (onProgress) {
        onProgress(percent);
    }
}

void CallbackRecorder::transFormatConvertEnd(bool success) {
    // Runs before the end is recorded, so ends() inside onEnd does not yet include this end.
    if (onEnd) {
        onEnd(success);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ends_.push_back(success);
        endThread_ = std::this_thread::get_id();
    }
    // shared_from_this keeps the recorder alive until the task runs, which requires shared_ptr
    // ownership, as convert provides. The task queues behind progress tasks already posted.
    platform::dispatchAsyncMain([self = shared_from_this()] {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->events_.push_back({true, 0.0, std::this_thread::get_id()});
        self->endHandled_ = true;
    });
}

bool CallbackRecorder::endHandled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return endHandled_;
}

std::vector<bool> CallbackRecorder::ends() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ends_;
}

std::vector<CallbackRecorder::Event> CallbackRecorder::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::thread::id CallbackRecorder::endThread() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return endThread_;
}

Outcome convert(const std::string& input, double mode, const pipeline_test::TempDir& folder,
                std::shared_ptr<TransFormatModel> model, bool isAddSphere,
                std::shared_ptr<CallbackRecorder> recorder) {
    auto file = std::make_shared<FileModel>();
    file->setNAME(std::string("clip.mov"));
    file->setFPATH(folder.path().string());
    file->setMovPath(input);
    Outcome outcome;
    // A fresh recorder unless the caller supplies one, for example with onProgress or onEnd set.
    outcome.recorder = recorder ? std::move(recorder) : std::make_shared<CallbackRecorder>();
    if (!model) {
        model = TransFormatModel::initWithCfish(nullptr);
    }
    model->setDelegate(outcome.recorder);

    // Flushed first so that output buffered earlier does not end up in the capture.
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    model->startTrans(file, mode, isAddSphere);
    // Only a guard against a hang; no test depends on the time taken.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    // Each drain waits up to 50 ms. The loop ends once the end task has run on this thread, or
    // after five minutes.
    while (!outcome.recorder->endHandled() && std::chrono::steady_clock::now() < giveUp) {
        platform::MainQueue::shared().drainWaiting(std::chrono::milliseconds(50));
    }
    // Tasks that background threads post after the end are joined and then drained, so their
    // output is also captured.
    platform::joinBackgroundThreads();
    platform::MainQueue::shared().drain();
    std::fflush(stdout);
    std::fflush(stderr);
    outcome.printed = testing::internal::GetCapturedStdout();
    outcome.logged = testing::internal::GetCapturedStderr();
    // Empty when the model never set the path.
    outcome.output = model->outFilename().value_or(std::string());
    outcome.final = model->savePath360().value_or(std::string());
    return outcome;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // Counts non-overlapping matches: "aa" in "aaaa" counts 2.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

std::string smallFisheye(double seconds, const std::string& inputs, const std::string& outputOptions) {
    // Diameter 216 in a 384x216 frame. The extra inputs follow the pattern input, which stays
    // input 0.
    return fisheyePattern(216, seconds) + " " + inputs + " -vf " + fisheyeFilter(384, 216, 216) + " " +
           outputOptions;
}

}  // namespace conversion_test
