#pragma once

// Clips for the conversion tests, made with ffmpeg at test time and kept in the
// build tree between runs, and ffprobe readers for what a conversion wrote.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/ClipFixtures.h"

namespace conversion_test {

namespace fs = std::filesystem;

using Fields = std::map<std::string, std::string>;

using test_support::CommandResult;
using test_support::quoted;
using test_support::referenceFrameCount;
using test_support::runCommand;

// The clip that `ffmpeg -y ARGUMENTS OUT` writes, OUT named after `name` and
// the arguments; made once and reused by later tests and runs.
std::string makeClip(const std::string& name, const std::string& arguments);

// A synthetic fisheye clip: the input option for a test pattern of 2d x d
// pixels at 30 fps, and the filter that turns it into a centred circle of
// diameter d in a width x height frame.
std::string fisheyePattern(int diameter, double seconds);
std::string fisheyeFilter(int width, int height, int diameter);

// Sections ([STREAM], [FRAME], ...) of `ffprobe -v error ARGUMENTS PATH`.
std::vector<Fields> probeSections(const std::string& path, const std::string& arguments);
// Each stream's index, type, codec, size, duration, time base and its
// attached-picture flag ("DISPOSITION:attached_pic").
std::vector<Fields> probeStreams(const std::string& path);
// Presentation times in seconds of the decoded pictures of one stream, in output order.
std::vector<double> frameTimes(const std::string& path, int streamIndex);
// MD5 of the packet data of one stream, as the streamhash muxer gives it.
std::string packetHash(const std::string& path, int streamIndex);
// One decoded picture of the first video stream as packed RGB24.
std::vector<std::uint8_t> rgbPicture(const std::string& path, int pictureIndex, int width, int height);

// Overwrites the payload of every top-level `mdat` box with zeros: the clip
// still opens, but none of its packets holds a picture.
bool zeroMediaData(const std::string& path);
// A copy of `from` at `to` that ends after `fraction` of its bytes, as a
// recording whose camera lost power.
bool cutShort(const std::string& from, const std::string& to, double fraction);
// A copy of `from` at `to` whose last video packet (in decoding order) starts
// with a NAL unit length far beyond the packet, so that packet cannot decode.
bool damageLastVideoNalLength(const std::string& from, const std::string& to);
// The same for every video packet but the first.
bool damageVideoNalLengthsAfterTheFirst(const std::string& from, const std::string& to);

double number(const Fields& fields, const std::string& key);

}  // namespace conversion_test
