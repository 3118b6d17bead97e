#pragma once

// Shell commands and ffmpeg-made clips for the tests that run whole conversions.

#include <filesystem>
#include <string>

namespace test_support {

// Runs a shell command; its standard output, and whether it exited with 0.
struct CommandResult {
    std::string output;
    bool succeeded = false;
};
CommandResult runCommand(const std::string& command);

// Single-quoted for the shell.
std::string quoted(const std::string& text);

// The clip that `ffmpeg -y ARGUMENTS OUT` writes into `directory`, OUT named
// after `name` (its extension picks the container) and the arguments; made
// once and reused by later tests and runs. Empty when ffmpeg fails.
std::string makeClip(const std::filesystem::path& directory, const std::string& name, const std::string& arguments);

// The number of pictures FFmpeg's own decoder gets out of the first video
// stream, with frame threads as the conversion decodes; -1 when it fails.
int referenceFrameCount(const std::string& path);

}  // namespace test_support
