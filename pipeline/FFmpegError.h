#pragma once

#include <string>

extern "C" {
#include <libavutil/error.h>
}

namespace ffmpeg {

// The text of an FFmpeg error code, as av_strerror writes it into a cleared
// buffer of AV_ERROR_MAX_STRING_SIZE (64) bytes.
inline std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace ffmpeg
