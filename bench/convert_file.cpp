// Developer tool: one conversion through TransFormatModel without the window.
//
//   convert_file INPUT --mode sphere|cylinder [--no-metadata]
//
// Fills the file record the way the window does, runs the conversion, drains
// the main queue until it ends, prints the outcome; exit status 0 on success.
// SIGTERM, SIGINT or SIGHUP stops the conversion as closing the window does.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "pipeline/FileModel.h"
#include "pipeline/TransFormatModel.h"
#include "services/BackgroundThread.h"
#include "services/MainQueue.h"
#include "services/StopSignals.h"

namespace {

class EndListener : public TransFormatModelDelegate {
public:
    // Called on the conversion's thread: an empty task wakes the waiting main loop.
    void transFormatConvertEnd(bool success) override {
        success_.store(success);
        ended_.store(true);
        platform::dispatchAsyncMain([] {});
    }
    void transFormatProgress(double percent) override { lastPercent_ = percent; }

    bool ended() const { return ended_.load(); }
    bool success() const { return success_.load(); }
    double lastPercent() const { return lastPercent_; }

private:
    std::atomic<bool> ended_{false};
    std::atomic<bool> success_{false};
    double lastPercent_ = 0.0;  // main thread only
};

int usage() {
    std::fprintf(stderr, "usage: convert_file INPUT --mode sphere|cylinder [--no-metadata]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string input;
    std::string mode;
    bool addMetadata = true;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        if (argument == "--mode" && index + 1 < argc) {
            mode = argv[++index];
        } else if (argument == "--no-metadata") {
            addMetadata = false;
        } else if (input.empty() && argument.rfind("--", 0) != 0) {
            input = argument;
        } else {
            return usage();
        }
    }
    if (input.empty() || (mode != "sphere" && mode != "cylinder")) {
        return usage();
    }

    // As the window does: NAME the last component, FPATH the folder, movPath the path.
    const std::filesystem::path path = std::filesystem::absolute(input);
    auto file = std::make_shared<FileModel>();
    file->setNAME(path.filename().string());
    file->setFPATH(path.parent_path().string());
    file->setMovPath(path.string());

    auto listener = std::make_shared<EndListener>();
    std::shared_ptr<TransFormatModel> model = TransFormatModel::initWithCfish(nullptr);
    model->setDelegate(listener);
    const double projection = mode == "sphere" ? 11.0 / 7.0 : 0.0;

    platform::StopSignals::install();
    const auto start = std::chrono::steady_clock::now();
    model->startTrans(file, projection, addMetadata);
    bool stopAsked = false;
    while (!listener->ended()) {
        platform::MainQueue::shared().drainWaiting(std::chrono::milliseconds(100));
        if (!stopAsked && platform::StopSignals::received()) {
            stopAsked = true;
            model->requestStop();
        }
    }
    platform::joinBackgroundThreads();
    platform::MainQueue::shared().drain();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const std::string output = (addMetadata ? model->savePath360() : model->outFilename()).value_or("");
    if (listener->success()) {
        std::printf("Conversion succeeded: %s (%d video packets, %.1f%%, %.2f s)\n", output.c_str(),
                    model->frameIndex(), listener->lastPercent(), seconds);
        return 0;
    }
    std::printf("Conversion failed: %s (%.2f s)\n", input.c_str(), seconds);
    return 1;
}
