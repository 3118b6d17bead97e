/*
 * Builds and edits test inputs: clips made by ffmpeg, ffprobe's stream list, whole-file reads and
 * writes, and in-place edits of MP4 boxes held in a string. The box helpers build on each other:
 * boxesIn lists one level of boxes in a byte range, and boxChain descends by type through
 * successive payloads. replacePayload then swaps the innermost payload and rewrites the 32-bit
 * size of every box in the chain. Each edit shifts the offsets after it, so putTinySamplesFirst
 * looks its boxes up again before each replacement.
 */
#include "BadInputFiles.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <system_error>

#include "tests/support/ClipFixtures.h"

namespace bad_input {

namespace {

// Reads `width` bytes at `offset` as an unsigned big-endian number, most significant first: bytes
// 00 00 01 0A with width 4 give 266.
std::uint64_t bigEndian(const std::string& bytes, std::uint64_t offset, int width) {
    std::uint64_t value = 0;
    for (int k = 0; k < width; ++k) {
        value = (value << 8) | static_cast<unsigned char>(bytes[offset + static_cast<std::uint64_t>(k)]);
    }
    return value;
}

// The inverse of bigEndian: writes the low `width` bytes of value, last byte first, so 266 with
// width 4 becomes 00 00 01 0A; higher bits are dropped.
std::string bigEndianBytes(std::uint64_t value, int width) {
    std::string bytes(static_cast<std::size_t>(width), '\0');
    for (int k = width - 1; k >= 0; --k, value >>= 8) {
        bytes[static_cast<std::size_t>(k)] = static_cast<char>(value & 0xFF);
    }
    return bytes;
}

// The boxes of `bytes` between `begin` and `end`, one level deep.
std::vector<Box> boxesIn(const std::string& bytes, std::uint64_t begin, std::uint64_t end) {
    std::vector<Box> boxes;
    std::uint64_t offset = begin;
    while (offset + 8 <= end) {
        Box box;
        box.offset = offset;
        box.size = bigEndian(bytes, offset, 4);
        box.type = bytes.substr(offset + 4, 4);
        // Size 1 means a 64-bit size follows the type, when 16 bytes fit; size 0 means the box
        // runs to `end`; any other value is the 32-bit size itself.
        if (box.size == 1 && offset + 16 <= end) {
            box.size = bigEndian(bytes, offset + 8, 8);
        } else if (box.size == 0) {
            box.size = end - offset;
        }
        // A size below the 8-byte header or past the range ends the listing there, keeping the
        // boxes already found; a size of 1 without room for its 64-bit field lands here too.
        if (box.size < 8 || box.size > end - offset) {
            break;
        }
        boxes.push_back(box);
        offset += box.size;
    }
    return boxes;
}

// The boxes from the top level down to the last type of `path`, each the first
// of its type inside the one before; empty when one is missing.
std::vector<Box> boxChain(const std::string& bytes, const std::vector<std::string>& path) {
    std::vector<Box> chain;
    std::uint64_t begin = 0;
    std::uint64_t end = bytes.size();
    for (const std::string& type : path) {
        const std::vector<Box> boxes = boxesIn(bytes, begin, end);
        const auto found = std::find_if(boxes.begin(), boxes.end(), [&](const Box& box) { return box.type == type; });
        if (found == boxes.end()) {
            return {};
        }
        chain.push_back(*found);
        // The next level is searched in this box's payload, past its 8-byte header and no further
        // than its end.
        begin = found->offset + 8;
        end = found->offset + found->size;
    }
    return chain;
}

// The last box of the chain with a new payload; the boxes around it grow or
// shrink with it. Every box of the chain has a 32-bit size.
void replacePayload(std::string& bytes, const std::vector<Box>& chain, const std::string& payload) {
    const Box& box = chain.back();
    // Growth is the change in payload length, positive or negative: an 8-byte payload (box size
    // 16) replaced by 20 bytes gives 12, so an enclosing box of 500 bytes becomes 512.
    const std::int64_t growth = static_cast<std::int64_t>(payload.size()) - static_cast<std::int64_t>(box.size - 8);
    bytes.replace(box.offset + 8, box.size - 8, payload);
    // Each size field is overwritten by exactly 4 bytes, so no length changes, and the chain's
    // offsets, all before the replaced payload, stay valid; every box of the chain, the innermost
    // included, grows by the same amount.
    for (const Box& outer : chain) {
        bytes.replace(outer.offset, 4, bigEndianBytes(static_cast<std::uint64_t>(static_cast<std::int64_t>(outer.size) + growth), 4));
    }
}

}  // namespace

std::string makeClip(const std::string& name, const std::string& arguments) {
    return test_support::makeClip(ROBUSTNESS_FIXTURE_DIR, name, arguments);
}

std::vector<std::string> probeStreams(const std::string& path) {
    const test_support::CommandResult probed = test_support::runCommand(
        std::string(FFPROBE_EXECUTABLE) + " -v error -show_entries stream=codec_type,codec_name,width,height -of csv=p=0 " +
        test_support::quoted(path) + " 2>/dev/null");
    // Standard error is discarded, so a failed probe shows only as an empty list; blank lines are
    // dropped below.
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
    // is_regular_file follows links and, in its error_code form, answers false for a missing path
    // instead of throwing; FIFOs and devices are never opened, so a read here cannot block.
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
    // The state is checked after close, so a failure while flushing also gives false.
    return static_cast<bool>(file);
}

bool copyFile(const std::string& from, const fs::path& to) {
    // An empty source is what makeClip returns when ffmpeg failed.
    if (from.empty()) {
        return false;
    }
    std::error_code error;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    return !error;
}

std::vector<Box> topLevelBoxes(const std::string& bytes) { return boxesIn(bytes, 0, bytes.size()); }

bool removeBox(std::string& bytes, const std::string& type) {
    for (const Box& box : topLevelBoxes(bytes)) {
        if (box.type == type) {
            // Only the first box of the type is erased; returning at once keeps the loop off the
            // offsets that the erase has shifted.
            bytes.erase(box.offset, box.size);
            return true;
        }
    }
    return false;
}

bool putTinySamplesFirst(std::string& bytes, int tinySamples) {
    const std::vector<std::string> table = {"moov", "trak", "mdia", "minf", "stbl"};
    const auto tableBox = [&](const char* type) {
        std::vector<std::string> path = table;
        path.emplace_back(type);
        return boxChain(bytes, path);
    };
    const std::vector<Box> media = boxChain(bytes, {"mdat"});
    const std::vector<Box> index = boxChain(bytes, {"moov"});
    const std::vector<Box> sizes = tableBox("stsz");
    const std::vector<Box> offsets = tableBox("stco");
    const std::vector<Box> times = tableBox("stts");
    const std::vector<Box> edits = boxChain(bytes, {"moov", "trak", "edts"});
    // The edit applies only when the media comes before the index, the media box has a 32-bit
    // size, and the sample-size table counts exactly one sample, at +16.
    if (media.empty() || index.empty() || media[0].offset > index[0].offset || sizes.empty() || offsets.empty() ||
        times.empty() || edits.empty() || bigEndian(bytes, media[0].offset, 4) == 1 ||
        bigEndian(bytes, sizes.back().offset + 16, 4) != 1) {
        return false;
    }
    // One sample of a uniform size, in one chunk.
    const std::uint64_t pictureSize = bigEndian(bytes, sizes.back().offset + 12, 4);
    // stco's first chunk offset follows its version, flags and entry count, at +16; stts's first
    // duration follows its entry count and first sample count, at +20.
    const std::uint64_t pictureAt = bigEndian(bytes, offsets.back().offset + 16, 4);
    const std::uint64_t sampleDuration = bigEndian(bytes, times.back().offset + 20, 4);
    // The picture must lie wholly inside the file before it is copied out.
    if (pictureSize == 0 || pictureAt + pictureSize > bytes.size()) {
        return false;
    }
    const std::string picture = bytes.substr(pictureAt, pictureSize);
    // The picture is the last sample, so 3 tiny samples give 4 in all.
    const auto samples = static_cast<std::uint64_t>(tinySamples) + 1;

    // Renaming the edit list to free keeps every size and offset unchanged while a reader skips
    // the box.
    bytes.replace(edits.back().offset + 4, 4, "free");
    // Each table is looked up again because the replacement before it moved the boxes after it;
    // stts gets one entry of `samples` samples, each of the old duration.
    replacePayload(bytes, tableBox("stts"),
                   bigEndianBytes(0, 4) + bigEndianBytes(1, 4) + bigEndianBytes(samples, 4) +
                       bigEndianBytes(sampleDuration, 4));
    // stsc gets one entry: chunk 1 holds every sample, with sample description 1.
    replacePayload(bytes, tableBox("stsc"),
                   bigEndianBytes(0, 4) + bigEndianBytes(1, 4) + bigEndianBytes(1, 4) + bigEndianBytes(samples, 4) +
                       bigEndianBytes(1, 4));
    // A sample size of 0 means sizes are listed per sample: tinySamples entries of 1, then the
    // picture's; with 3 tiny samples the payload is 12 + 16 = 28 bytes.
    std::string sampleSizes = bigEndianBytes(0, 4) + bigEndianBytes(0, 4) + bigEndianBytes(samples, 4);
    for (int k = 0; k < tinySamples; ++k) {
        sampleSizes += bigEndianBytes(1, 4);
    }
    replacePayload(bytes, tableBox("stsz"), sampleSizes + bigEndianBytes(pictureSize, 4));
    // One chunk, starting at the media box's payload, right after its 8-byte header.
    replacePayload(bytes, tableBox("stco"),
                   bigEndianBytes(0, 4) + bigEndianBytes(1, 4) + bigEndianBytes(media[0].offset + 8, 4));
    // The index is after the media, so the media box's offset has stayed.
    replacePayload(bytes, media, std::string(static_cast<std::size_t>(tinySamples), '\x80') + picture);
    return true;
}

bool garbleNalUnits(std::string& bytes, int keptUnits) {
    for (const Box& box : topLevelBoxes(bytes)) {
        if (box.type != "mdat") {
            continue;
        }
        // A fixed seed makes the noise, and so the damaged file, the same on every run.
        std::minstd_rand noise(20240611u);
        const std::uint64_t end = box.offset + box.size;
        int unit = 0;
        // Each unit is a 4-byte length followed by that many bytes; the walk ends when fewer than
        // 4 bytes are left in the box.
        for (std::uint64_t offset = box.offset + 8; offset + 4 <= end; ++unit) {
            const std::uint64_t length = bigEndian(bytes, offset, 4);
            const std::uint64_t payload = offset + 4;
            // A zero length, or one that runs past the box, means the box does not hold
            // length-prefixed units, and the edit is refused.
            if (length == 0 || length > end - payload) {
                return false;
            }
            if (unit >= keptUnits) {
                // Starting at payload + 1 keeps each unit's first byte, its header.
                for (std::uint64_t k = payload + 1; k < payload + length; ++k) {
                    bytes[k] = static_cast<char>(noise() & 0xFF);
                }
            }
            offset = payload + length;
        }
        // True only when at least one unit past keptUnits was garbled; only the first mdat is
        // edited.
        return unit > keptUnits;
    }
    return false;
}

std::map<std::string, std::string> folderContents(const fs::path& folder) {
    std::map<std::string, std::string> contents;
    std::error_code error;
    // In its error_code form, an unreadable folder gives an empty map instead of throwing.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        // A link counts as itself: replacing it changes the folder, whatever it leads to.
        if (entry.is_symlink(error)) {
            contents[name] = "<link to " + fs::read_symlink(entry.path(), error).string() + ">";
        } else {
            // readBytes gives an empty string for FIFOs and other files that are not regular, so
            // such entries compare by name alone.
            contents[name] = entry.is_directory(error) ? std::string("<folder>") : readBytes(entry.path());
        }
    }
    return contents;
}

}  // namespace bad_input
