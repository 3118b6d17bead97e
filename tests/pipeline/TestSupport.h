/*
 * Shared helpers for the pipeline tests: a delegate that records what a conversion reports, and
 * whole-file write and read helpers for fixtures and results. The delegate guards its records with
 * a mutex, so the conversion thread can append while the test reads copies.
 */
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "pipeline/TransFormatModelDelegate.h"
#include "tests/support/TempDir.h"


namespace pipeline_test {

namespace fs = std::filesystem;

using TempDir = test_support::TempDir;

// Records every callback; the end may run a hook of the test on the conversion thread.
class RecordingDelegate : public TransFormatModelDelegate {
public:
    // The hook runs before the lock is taken, so a hook that blocks (as the start-guard test does)
    // holds no lock that ends() needs. The end is recorded only after the hook returns.
    void transFormatConvertEnd(bool success) override {
        if (onEnd) {
            onEnd(success);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ends_.push_back(success);
    }
    void transFormatProgress(double percent) override {
        std::lock_guard<std::mutex> lock(mutex_);
        progress_.push_back(percent);
    }

    // Returns a copy, so the caller compares it without holding the lock.
    std::vector<bool> ends() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return ends_;
    }
    std::vector<double> progress() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return progress_;
    }

    std::function<void(bool)> onEnd;

private:
    mutable std::mutex mutex_;
    std::vector<bool> ends_;
    std::vector<double> progress_;
};

inline bool writeFile(const fs::path& path, const std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    // Success needs both a full write and a clean close, since fclose flushes the buffered bytes
    // and can fail there.
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && written;
}

// A file that cannot be opened reads as an empty string.
inline std::string readFile(const fs::path& path) {
    std::string text;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        std::size_t count = 0;
        while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
            text.append(buffer, count);
        }
        std::fclose(file);
    }
    return text;
}

}  // namespace pipeline_test
