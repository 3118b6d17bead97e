#pragma once

#include <cstddef>

#include <opencv2/core.hpp>

#include "pipeline/FFmpegPointers.h"

namespace ffmpeg {

// libswscale's x86 YUV to RGB24 converters (libswscale/x86/yuv_2_rgb.asm)
// write each row in whole steps of 16 pixels, at least one step however narrow
// the row. In packed rows the excess of one row lands in the next, and only
// the last row's falls past the picture: less than one step.
constexpr std::size_t kRgb24ScalerOverrun = 3 * 16;

// Bytes for a packed RGB24 picture that libswscale writes into.
std::size_t packedRgb24BufferSize(int width, int height);

// A packed RGB24 picture (rows `width` * 3 bytes apart) for libswscale to
// write into, with the room it writes past the last row.
cv::Mat makePackedRgb24(int width, int height);

// Pictures of `picture`'s size and format to packed RGB24 at that size, with
// its range and matrix: the conversion's scaler 1. Null when libswscale refuses.
ScalerPtr makeRgb24Scaler(const AVFrame& picture);

}  // namespace ffmpeg
