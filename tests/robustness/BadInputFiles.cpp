#include "BadInputFiles.h"

#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <system_error>

#include "tests/support/ClipFixtures.h"

namespace bad_input {

namespace {

std::uint64_t bigEndian(const std::string& bytes, std::uint64_t offset, int width) {
    std::uint64_t value = 0;
    for (int k = 0; k < width; ++k) {
        value = (value << 8) | static_cast<unsigned char>(bytes[offset + static_cast<std::uint64_t>(k)]);
    }
    return value;
}

}  // namespace

std::string makeClip(const std::string& name, const std::string& arguments) {
    return test_support::makeClip(ROBUSTNESS_FIXTURE_DIR, name, arguments);
}

std::vector<std::string> probeStreams(const std::string& path) {
    const test_support::CommandResult probed = test_support::runCommand(
        std::string(FFPROBE_EXECUTABLE) + " -v error -show_entries stream=codec_type,codec_name,width,height -of csv=p=0 " +
        test_support::quoted(path) + " 2>/dev/null");
    if (!probed.succeeded) {
        return {};
    }
    std::vector<std::string> streams;
    std::istringstream lines(probed.output);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty()) {
            streams.push_back(line);
        }
    }
    return streams;
}

std::string readBytes(const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) {
        return {};
    }
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
    return static_cast<bool>(file);
}

bool copyFile(const std::string& from, const fs::path& to) {
    if (from.empty()) {
        return false;
    }
    std::error_code error;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    return !error;
}

std::vector<Box> topLevelBoxes(const std::string& bytes) {
    std::vector<Box> boxes;
    std::uint64_t offset = 0;
    while (offset + 8 <= bytes.size()) {
        Box box;
        box.offset = offset;
        box.size = bigEndian(bytes, offset, 4);
        box.type = bytes.substr(offset + 4, 4);
        if (box.size == 1 && offset + 16 <= bytes.size()) {
            box.size = bigEndian(bytes, offset + 8, 8);
        } else if (box.size == 0) {
            box.size = bytes.size() - offset;
        }
        if (box.size < 8 || box.size > bytes.size() - offset) {
            break;
        }
        boxes.push_back(box);
        offset += box.size;
    }
    return boxes;
}

bool removeBox(std::string& bytes, const std::string& type) {
    for (const Box& box : topLevelBoxes(bytes)) {
        if (box.type == type) {
            bytes.erase(box.offset, box.size);
            return true;
        }
    }
    return false;
}

bool garbleNalUnits(std::string& bytes, int keptUnits) {
    for (const Box& box : topLevelBoxes(bytes)) {
        if (box.type != "mdat") {
            continue;
        }
        std::minstd_rand noise(20240611u);
        const std::uint64_t end = box.offset + box.size;
        int unit = 0;
        for (std::uint64_t offset = box.offset + 8; offset + 4 <= end; ++unit) {
            const std::uint64_t length = bigEndian(bytes, offset, 4);
            const std::uint64_t payload = offset + 4;
            if (length == 0 || length > end - payload) {
                return false;
            }
            if (unit >= keptUnits) {
                for (std::uint64_t k = payload + 1; k < payload + length; ++k) {
                    bytes[k] = static_cast<char>(noise() & 0xFF);
                }
            }
            offset = payload + length;
        }
        return unit > keptUnits;
    }
    return false;
}

std::map<std::string, std::string> folderContents(const fs::path& folder) {
    std::map<std::string, std::string> contents;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        contents[name] = entry.is_directory(error) ? std::string("<folder>") : readBytes(entry.path());
    }
    return contents;
}

}  // namespace bad_input
