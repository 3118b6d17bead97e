// Fuzz target: fisheyeUnwrap over its parameters and frame sizes. The input
// bytes are read as the fields below, in order (missing bytes read as zero);
// the rest fills the frame's pixels. Each input calls the unwrap twice, so the
// second call takes the cached tables, then once with the other projection.
//
//   u16 rows, u16 cols     frame size (runs over kMaxPixels are skipped)
//   u8  element type       index into kElementTypes
//   i32 type               projection: 1 sphere, 2 cylinder, 0 and below band
//   u8  roundSize          bit 0
//   i32 radiusTrim
//   f32 radialShrink       raw bits: NaN, infinities and negatives included
//   f32 centerOffset.x, f32 centerOffset.y
//
// cv::Exception is the documented refusal; anything else (a crash, a
// sanitizer report, another exception, a result of the wrong size) is a find.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <opencv2/core.hpp>

#include "fisheye/FisheyeHelper.h"

namespace {

// Keeps one run within memory: the frame, and the polar image and its two
// float tables, which have the frame's rows and up to 32766 columns.
constexpr std::int64_t kMaxPixels = std::int64_t{1} << 18;

constexpr int kElementTypes[] = {CV_8UC3, CV_8UC1, CV_8UC4, CV_16UC3, CV_32FC3};

class FieldReader {
public:
    FieldReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    template <typename T>
    T next() {
        T value{};
        std::uint8_t bytes[sizeof(T)] = {};
        for (std::size_t k = 0; k < sizeof(T) && offset_ < size_; ++k) {
            bytes[k] = data_[offset_++];
        }
        std::memcpy(&value, bytes, sizeof(T));
        return value;
    }

    // The unread bytes, repeated over `target`; zeros when none are left.
    void fill(std::uint8_t* target, std::size_t count) const {
        if (offset_ >= size_) {
            std::memset(target, 0, count);
            return;
        }
        for (std::size_t k = 0; k < count; ++k) {
            target[k] = data_[offset_ + k % (size_ - offset_)];
        }
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

[[noreturn]] void fail(const char* what, const cv::Mat& result, int rows, int cols, int type, bool roundSize) {
    std::fprintf(stderr, "fisheyeUnwrap: %s: frame %dx%d, type %d, roundSize %d gave %dx%d of type %d\n", what, cols,
                 rows, type, roundSize ? 1 : 0, result.cols, result.rows, result.type());
    std::abort();
}

// The result's documented size and element type.
void checkResult(const cv::Mat& result, const cv::Mat& frame, int type, bool roundSize) {
    const int shorter = std::min(frame.rows, frame.cols);
    const int size = roundSize ? std::clamp(512 * (shorter / 512), 512, 4096) : shorter;
    const int band = type == 1 ? static_cast<int>((size * 0.6111111111111112) * 0.5) : size / 4;
    const int rows = type == 1 ? size / 2 : type == 2 ? 3 * (size / 4) : band;
    if (result.cols != size || result.rows != rows) {
        fail("wrong size", result, frame.rows, frame.cols, type, roundSize);
    }
    if (result.type() != frame.type()) {
        fail("wrong element type", result, frame.rows, frame.cols, type, roundSize);
    }
}

bool unwrapOnce(const cv::Mat& frame, int type, bool roundSize, int radiusTrim, float radialShrink,
                CvPoint2D32f offset) {
    try {
        const cv::Mat result = fisheyeUnwrap(frame, type, roundSize, radiusTrim, radialShrink, offset);
        checkResult(result, frame, type, roundSize);
        return true;
    } catch (const cv::Exception&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FieldReader reader(data, size);
    const int rows = reader.next<std::uint16_t>();
    const int cols = reader.next<std::uint16_t>();
    const int elementType = kElementTypes[reader.next<std::uint8_t>() % std::size(kElementTypes)];
    const int type = reader.next<std::int32_t>();
    const bool roundSize = (reader.next<std::uint8_t>() & 1) != 0;
    const int radiusTrim = reader.next<std::int32_t>();
    const float radialShrink = reader.next<float>();
    const CvPoint2D32f offset = cvPoint2D32f(reader.next<float>(), reader.next<float>());

    // A polar image the unwrap would make (its column count in range) but
    // that passes the memory bound is skipped; a count out of range is refused
    // before anything is allocated, so it runs.
    const float polarColumns = static_cast<float>(cols) / (1.0f + radialShrink);
    const bool polarTooLarge = polarColumns >= 1.0f && polarColumns < 32767.0f &&
                               static_cast<std::int64_t>(rows) * static_cast<std::int64_t>(polarColumns) > kMaxPixels;
    if (static_cast<std::int64_t>(rows) * cols > kMaxPixels || polarTooLarge) {
        return 0;
    }

    cv::Mat frame(rows, cols, elementType);
    if (!frame.empty()) {
        reader.fill(frame.data, frame.total() * frame.elemSize());
    }
    if (unwrapOnce(frame, type, roundSize, radiusTrim, radialShrink, offset)) {
        if (!unwrapOnce(frame, type, roundSize, radiusTrim, radialShrink, offset)) {
            std::fprintf(stderr, "fisheyeUnwrap: the cached call refused what the first call took\n");
            std::abort();
        }
    }
    unwrapOnce(frame, type == 1 ? 2 : 1, roundSize, radiusTrim, radialShrink, offset);
    return 0;
}
