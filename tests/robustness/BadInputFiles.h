#pragma once

// Damaged and unusual inputs for the bad-input table: clips that ffmpeg makes
// at test time (kept in the build tree between runs), surgery on MP4 boxes,
// and what a folder holds before and after a conversion.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace bad_input {

namespace fs = std::filesystem;

// The clip that `ffmpeg -y ARGUMENTS OUT` writes, made once and reused; the
// extension of `name` picks the container. Empty when ffmpeg fails.
std::string makeClip(const std::string& name, const std::string& arguments);

// Standard output of `ffprobe -v error -show_entries stream=codec_type,codec_name,width,height`
// as one "type codec WxH" entry per stream; empty when ffprobe cannot read the file.
std::vector<std::string> probeStreams(const std::string& path);

// The bytes of a regular file, through links; empty for anything else.
std::string readBytes(const fs::path& path);
bool writeBytes(const fs::path& path, const std::string& bytes);
bool copyFile(const std::string& from, const fs::path& to);

// One top-level MP4 box: where it starts, its whole size and its type.
struct Box {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::string type;
};
// The top-level boxes of an MP4 held in `bytes`; stops at the first one that
// does not fit.
std::vector<Box> topLevelBoxes(const std::string& bytes);

// The first top-level box of the type cut out of the file.
bool removeBox(std::string& bytes, const std::string& type);
// For a MOV of one raw-video picture, its index after the media, as ffmpeg
// writes it: `tinySamples` samples of one byte, which give no picture, come
// before the picture, and the edit list goes, so that every sample is read.
// False when the file is not of that kind.
bool putTinySamplesFirst(std::string& bytes, int tinySamples);
// For an MP4 whose `mdat` holds one H.264 track alone (NAL units with 4-byte
// lengths): every NAL unit after the first `keptUnits` keeps its length and
// header byte, and the rest of it becomes pseudo-random bytes, so the decoder
// parses slices of noise. False when there are no more units than that.
bool garbleNalUnits(std::string& bytes, int keptUnits);

// Every entry of a folder (hidden ones too) by name, with its bytes; a
// sub-folder's entry holds "<folder>".
std::map<std::string, std::string> folderContents(const fs::path& folder);

}  // namespace bad_input
