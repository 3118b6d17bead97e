/*
 * Runs shell commands through popen, collecting their standard output and whether they exited with
 * 0, and quotes text so the shell passes it through as one literal argument. makeClip builds on
 * both: it names the clip after the wanted name and a hash of the ffmpeg arguments, reuses a clip
 * of that name if one exists, and otherwise has ffmpeg write a partial file that is renamed into
 * place. referenceFrameCount asks ffmpeg for a framemd5 listing and counts its frame lines.
 */
#include "ClipFixtures.h"

#include <array>
#include <cstdio>
#include <functional>
#include <sstream>
#include <system_error>

#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

namespace fs = std::filesystem;

CommandResult runCommand(const std::string& command) {
    CommandResult result;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    std::array<char, 4096> buffer{};
    std::size_t count = 0;
    while ((count = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        result.output.append(buffer.data(), count);
    }
    const int status = pclose(pipe);
    // A failed pclose, an end by a signal or any nonzero exit code all count as failure.
    result.succeeded = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

std::string quoted(const std::string& text) {
    std::string result = "'";
    for (char c : text) {
        // Each quote closes the quoting, adds an escaped quote and reopens it: it's becomes
        // 'it'\''s'.
        result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return result + "'";
}

std::string makeClip(const fs::path& directory, const std::string& name, const std::string& arguments) {
    std::error_code error;
    fs::create_directories(directory, error);
    std::ostringstream key;
    key << std::hex << std::hash<std::string>{}(arguments);
    const fs::path plain(name);
    // For "clip.mp4" this gives "clip-" plus the hex hash plus ".mp4"; the extension stays last so
    // ffmpeg still picks the container from it.
    const fs::path clip = directory / (plain.stem().string() + "-" + key.str() + plain.extension().string());
    // An existing clip is taken as it is; because of the rename below, only finished clips ever
    // appear under this name.
    if (fs::exists(clip)) {
        return clip.string();
    }
    // Written aside and renamed, so tests running in parallel never read half a clip.
    const fs::path partial = directory / ("partial-" + std::to_string(getpid()) + "-" + clip.filename().string());
    const std::string command = std::string(FFMPEG_EXECUTABLE) + " -nostdin -v error -y " + arguments + " " +
                                quoted(partial.string()) + " 2>&1";
    if (!runCommand(command).succeeded) {
        fs::remove(partial, error);
        return {};
    }
    fs::rename(partial, clip, error);
    return error ? std::string() : clip.string();
}

int referenceFrameCount(const std::string& path) {
    // Without the error limit ffmpeg gives up on a file of many broken packets.
    const CommandResult decoded = runCommand(std::string(FFMPEG_EXECUTABLE) +
                                             " -nostdin -v error -threads 4 -max_error_rate 1 -i " + quoted(path) +
                                             " -map 0:v:0 -fps_mode passthrough -f framemd5 - 2>/dev/null");
    if (!decoded.succeeded) {
        return -1;
    }
    int pictures = 0;
    std::istringstream lines(decoded.output);
    std::string line;
    while (std::getline(lines, line)) {
        // In framemd5 output, lines starting with '#' are header lines; every other non-empty line
        // stands for one picture.
        pictures += !line.empty() && line[0] != '#' ? 1 : 0;
    }
    return pictures;
}

}  // namespace test_support
