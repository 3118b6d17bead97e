#pragma once

#include "pipeline/FFmpegPointers.h"

namespace ffmpeg {

// The decoder's pictures to packed RGB24 at their own size, with the decoder's
// range and matrix: the conversion's scaler 1. Null when libswscale refuses.
ScalerPtr makeRgb24Scaler(const AVCodecContext& decoder);

}  // namespace ffmpeg
