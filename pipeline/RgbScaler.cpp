#include "pipeline/RgbScaler.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace ffmpeg {

namespace {

bool isKnownYuvMatrix(AVColorSpace space) {
    switch (space) {
        case AVCOL_SPC_BT709:
        case AVCOL_SPC_FCC:
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
        case AVCOL_SPC_SMPTE240M:
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            return true;
        default:
            return false;
    }
}

// libswscale assumes limited-range BT.601 for YUV input unless told otherwise;
// full-range pictures and other matrices would come out with wrong colours.
void useSourceColourDetails(SwsContext* scaler, const AVFrame& picture) {
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(picture.format));
    if (descriptor == nullptr || (descriptor->flags & AV_PIX_FMT_FLAG_RGB) != 0) {
        return;
    }
    int* inverseTable = nullptr;
    int* table = nullptr;
    int sourceRange = 0;
    int destinationRange = 0;
    int brightness = 0;
    int contrast = 0;
    int saturation = 0;
    if (sws_getColorspaceDetails(scaler, &inverseTable, &sourceRange, &table, &destinationRange, &brightness,
                                 &contrast, &saturation) < 0) {
        return;
    }
    if (picture.color_range == AVCOL_RANGE_JPEG) {
        sourceRange = 1;
    }
    const int* sourceMatrix =
        isKnownYuvMatrix(picture.colorspace) ? sws_getCoefficients(picture.colorspace) : inverseTable;
    sws_setColorspaceDetails(scaler, sourceMatrix, sourceRange, table, destinationRange, brightness, contrast,
                             saturation);
}

}  // namespace

std::size_t packedRgb24BufferSize(int width, int height) {
    return std::size_t{3} * static_cast<std::size_t>(width) * static_cast<std::size_t>(height) +
           kRgb24ScalerOverrun;
}

cv::Mat makePackedRgb24(int width, int height) {
    // One block with the room at its end; the picture is a view of its start.
    const cv::Mat block(static_cast<int>(packedRgb24BufferSize(width, height)), 1, CV_8UC1);
    return cv::Mat(block, cv::Range(0, 3 * width * height)).reshape(3, height);
}

ScalerPtr makeRgb24Scaler(const AVFrame& picture) {
    // From the picture's own format: 10-bit, 4:2:2, 4:4:4 and RGB inputs convert too.
    ScalerPtr scaler(sws_getContext(picture.width, picture.height, static_cast<AVPixelFormat>(picture.format),
                                    picture.width, picture.height, AV_PIX_FMT_RGB24, SWS_FAST_BILINEAR, nullptr,
                                    nullptr, nullptr));
    if (scaler) {
        useSourceColourDetails(scaler.get(), picture);
    }
    return scaler;
}

}  // namespace ffmpeg
