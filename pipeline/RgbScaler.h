#pragma once

#include "pipeline/FFmpegPointers.h"

namespace ffmpeg {

// Pictures of `picture`'s size and format to packed RGB24 at that size, with
// its range and matrix: the conversion's scaler 1. Null when libswscale refuses.
ScalerPtr makeRgb24Scaler(const AVFrame& picture);

}  // namespace ffmpeg
