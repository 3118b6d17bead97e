/*
 * Gives each test its own folder, named after a tag, the process id and a counter, which starts
 * empty and is removed on destruction; copying is deleted so that only one object removes a
 * folder.
 */
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

namespace test_support {

// A fresh folder under the system's temporary folder, removed with its contents.
class TempDir {
public:
    explicit TempDir(const std::string& tag) {
        static int counter = 0;
        path_ = std::filesystem::temp_directory_path() /
                (tag + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter));
        // Clears whatever an earlier process with the same id left there.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

}  // namespace test_support
