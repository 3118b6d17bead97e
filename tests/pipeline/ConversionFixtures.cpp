/*
 * Builds test clips with ffmpeg, reads ffprobe's default-format output into maps of key/value
 * fields, and damages copies of clips at the byte level. probeSections is the shared reader:
 * probeStreams, frameTimes and videoPacketPositions pass it different -show_entries arguments, and
 * number turns its string values into doubles. damageNalLengths, cutShort and the two damageVideo
 * helpers read the whole source into memory and write a changed copy to another path, while
 * zeroMediaData edits its file in place. Failures come back as false, an empty string or an empty
 * vector.
 */
#include "ConversionFixtures.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>

namespace conversion_test {

namespace {

// A missing or unreadable file gives an empty string, because the iterator range over a failed
// stream is empty.
std::string readWhole(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The stream's error state is sticky, so the flush result also reports a failed write.
bool writeWhole(const std::string& path, const std::string& content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    return static_cast<bool>(file.flush());
}

// Where the first video stream's packets start in the file, in decoding order.
std::vector<std::int64_t> videoPacketPositions(const std::string& path) {
    // A dts or pos that ffprobe prints as "N/A" becomes 0 through number, so such a packet sorts
    // first.
    std::vector<std::pair<std::int64_t, std::int64_t>> packets;  // dts, position
    for (const Fields& packet : probeSections(path, "-select_streams v:0 -show_entries packet=dts,pos")) {
        packets.emplace_back(static_cast<std::int64_t>(number(packet, "dts")),
                             static_cast<std::int64_t>(number(packet, "pos")));
    }
    // Stable, so packets with equal dts keep ffprobe's order.
    std::stable_sort(packets.begin(), packets.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::int64_t> positions;
    for (const auto& packet : packets) {
        positions.push_back(packet.second);
    }
    return positions;
}

// A copy of `from` at `to` whose packets at `positions` start with a NAL unit
// length far beyond the packet.
bool damageNalLengths(const std::string& from, const std::string& to, const std::vector<std::int64_t>& positions) {
    std::string content = readWhole(from);
    for (const std::int64_t position : positions) {
        // Position 0 also covers a pos that read as "N/A". One bad position rejects the whole set
        // before anything is written, so `to` is left untouched.
        if (position <= 0 || static_cast<std::size_t>(position) + 4 > content.size()) {
            return false;
        }
        // The first of the packet's big-endian four-byte NAL lengths.
        const char length[4] = {0x00, 0x01, static_cast<char>(0x86), static_cast<char>(0xA0)};  // 100000
        // This overwrites the packet's first four bytes, so it only hits a length field when the
        // stream stores NAL units with four-byte length prefixes.
        content.replace(static_cast<std::size_t>(position), 4, length, 4);
    }
    // An empty list writes nothing and gives false.
    return !positions.empty() && writeWhole(to, content);
}

}  // namespace

// Delegates to the shared clip maker, with this suite's fixture directory.
std::string makeClip(const std::string& name, const std::string& arguments) {
    return test_support::makeClip(CONVERSION_FIXTURE_DIR, name, arguments);
}

std::string fisheyePattern(int diameter, double seconds) {
    std::ostringstream source;
    // The equirect source is twice as wide as high: a diameter of 216 gives 432x216.
    source << "-f lavfi -i testsrc2=size=" << 2 * diameter << "x" << diameter << ":rate=30:duration=" << seconds;
    return source.str();
}

std::string fisheyeFilter(int width, int height, int diameter) {
    std::ostringstream filter;
    // Pad offsets use integer division, so an odd margin puts the extra pixel right or below: 480
    // wide with diameter 259 gives 110 columns left and 111 right.
    filter << "v360=input=equirect:output=fisheye:h_fov=180:v_fov=180:w=" << diameter << ":h=" << diameter
           << ",pad=" << width << ":" << height << ":" << (width - diameter) / 2 << ":" << (height - diameter) / 2;
    return filter.str();
}

std::vector<Fields> probeSections(const std::string& path, const std::string& arguments) {
    // Standard error is dropped, and the output is parsed whether or not the command succeeded.
    // With no output, the result is an empty vector.
    const CommandResult probed = runCommand(std::string(FFPROBE_EXECUTABLE) + " -v error " + arguments +
                                            " -of default " + quoted(path) + " 2>/dev/null");
    std::vector<Fields> sections;
    std::istringstream lines(probed.output);
    std::string line;
    int depth = 0;  // nested sections ([SIDE_DATA] in a [STREAM]) add to the outer one
    while (std::getline(lines, line)) {
        // A closing line. Depth is clamped at zero so that a stray closing line cannot make depth
        // negative.
        if (line.rfind("[/", 0) == 0) {
            depth = std::max(depth - 1, 0);
        } else if (line.size() > 2 && line[0] == '[') {
            // Only a top-level opening line starts a new map. Keys in a nested section land in the
            // outer map, overwriting any key of the same name.
            if (depth++ == 0) {
                sections.emplace_back();
            }
        } else if (depth > 0) {
            const std::size_t equals = line.find('=');
            if (equals != std::string::npos) {
                sections.back()[line.substr(0, equals)] = line.substr(equals + 1);
            }
        }
    }
    return sections;
}

std::vector<Fields> probeStreams(const std::string& path) {
    return probeSections(path, "-show_entries stream=index,codec_type,codec_name,width,height,duration,time_base"
                               ":stream_disposition=attached_pic");
}

// A frame whose pts_time is "N/A" contributes 0.0.
std::vector<double> frameTimes(const std::string& path, int streamIndex) {
    std::vector<double> times;
    for (const Fields& frame : probeSections(path, "-select_streams " + std::to_string(streamIndex) +
                                                       " -show_entries frame=pts_time")) {
        times.push_back(number(frame, "pts_time"));
    }
    return times;
}

std::string packetHash(const std::string& path, int streamIndex) {
    const CommandResult hashed =
        runCommand(std::string(FFMPEG_EXECUTABLE) + " -nostdin -v error -i " + quoted(path) + " -map 0:" +
                   std::to_string(streamIndex) + " -c copy -f streamhash -hash md5 - 2>/dev/null");
    // Stream copy hashes the stored packets without decoding them. A failed run gives an empty
    // string.
    return hashed.succeeded ? hashed.output : std::string();
}

std::vector<std::uint8_t> rgbPicture(const std::string& path, int pictureIndex, int width, int height) {
    // The comma in select's eq() is backslash-escaped so the filtergraph parser does not split on
    // it. n counts decoded pictures from 0.
    const CommandResult decoded = runCommand(std::string(FFMPEG_EXECUTABLE) + " -nostdin -v error -i " +
                                             quoted(path) + " -map 0:v:0 -vf " +
                                             quoted("select=eq(n\\," + std::to_string(pictureIndex) + ")") +
                                             " -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
    std::vector<std::uint8_t> pixels(decoded.output.begin(), decoded.output.end());
    // Anything but exactly width*height*3 bytes gives an empty vector: a 4x4 picture must be 48
    // bytes.
    if (pixels.size() != static_cast<std::size_t>(width) * height * 3) {
        pixels.clear();
    }
    return pixels;
}

bool zeroMediaData(const std::string& path) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    if (!file) {
        return false;
    }
    file.seekg(0, std::ios::end);
    const std::uint64_t fileSize = static_cast<std::uint64_t>(file.tellg());
    std::uint64_t offset = 0;
    bool zeroed = false;
    // Walks the top-level boxes while at least an 8-byte header fits.
    while (offset + 8 <= fileSize) {
        unsigned char header[16] = {};
        file.seekg(static_cast<std::streamoff>(offset));
        // Near the end of the file the read may come up short. The unread header bytes stay zero,
        // and clear() resets EOF so the following seeks still work.
        file.read(reinterpret_cast<char*>(header), 16);
        file.clear();
        // Big-endian 32-bit size. A value of 1 means a 64-bit size follows the type, making a
        // 16-byte header. A value of 0 means the box runs to the end of the file.
        std::uint64_t size = (std::uint64_t{header[0]} << 24) | (std::uint64_t{header[1]} << 16) |
                             (std::uint64_t{header[2]} << 8) | header[3];
        std::uint64_t headerSize = 8;
        if (size == 1) {
            size = 0;
            for (int index = 8; index < 16; ++index) {
                size = (size << 8) | header[index];
            }
            headerSize = 16;
        } else if (size == 0) {
            size = fileSize - offset;
        }
        // A size below the header would not advance the walk properly, and one past the end would
        // read outside the file. Both stop with false, even if an earlier mdat was already zeroed.
        if (size < headerSize || offset + size > fileSize) {
            return false;
        }
        if (std::string(reinterpret_cast<char*>(header) + 4, 4) == "mdat") {
            // The payload is zeroed with a single buffer, so an mdat of N bytes needs N bytes of
            // memory.
            const std::string zeros(size - headerSize, '\0');
            file.seekp(static_cast<std::streamoff>(offset + headerSize));
            file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
            zeroed = true;
        }
        offset += size;
    }
    // False when no mdat was found or a write failed.
    return zeroed && static_cast<bool>(file);
}

// A missing key or an unparsable value such as "N/A" gives 0.0. stod reads a leading number, so
// "1.5abc" gives 1.5.
double number(const Fields& fields, const std::string& key) {
    const auto found = fields.find(key);
    if (found == fields.end()) {
        return 0.0;
    }
    try {
        return std::stod(found->second);
    } catch (const std::exception&) {
        return 0.0;
    }
}

bool cutShort(const std::string& from, const std::string& to, double fraction) {
    std::string content = readWhole(from);
    if (content.empty()) {
        return false;
    }
    // Truncates toward zero: 0.5 of 1001 bytes keeps 500. A fraction above 1 pads the copy with
    // zero bytes.
    content.resize(static_cast<std::size_t>(static_cast<double>(content.size()) * fraction));
    return writeWhole(to, content);
}

bool damageLastVideoNalLength(const std::string& from, const std::string& to) {
    const std::vector<std::int64_t> positions = videoPacketPositions(from);
    // The last entry is the last packet in decoding order.
    return !positions.empty() && damageNalLengths(from, to, {positions.back()});
}

bool damageVideoNalLengthsAfterTheFirst(const std::string& from, const std::string& to) {
    const std::vector<std::int64_t> positions = videoPacketPositions(from);
    // Needs at least two packets, and damages every one from the second on.
    return positions.size() > 1 && damageNalLengths(from, to, {positions.begin() + 1, positions.end()});
}

}  // namespace conversion_test
