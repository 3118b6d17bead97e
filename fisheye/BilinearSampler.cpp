#include "fisheye/BilinearSampler.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cmath>

#if defined(__GNUC__) && defined(__x86_64__)
#define FISHEYE_SAMPLER_AVX2 1
#include <immintrin.h>
#endif

// cv::remap's arithmetic for 8-bit images (OpenCV 4.6, imgwarp.cpp), which
// this file repeats:
//  1. X = x * 32 rounded to nearest even, as cvtps2dq does: NaN and values
//     beyond int's range give INT_MIN. Likewise Y. ix = X >> 5, fx = X & 31.
//  2. The weights of the four corners are 32 (32-fy)(32-fx), 32 (32-fy) fx,
//     32 fy (32-fx), 32 fy fx, except at fx = fy = 0, where they are
//     32767, 0, 0, 1; the result is (sum + 16384) >> 15. For pixels of 0..255
//     the exception changes nothing, so the result is the separable
//     ((32-fy) h0 + fy h1 + 512) >> 10, h = (32-fx) left + fx right, which
//     never exceeds 255.
//  3. A corner outside the image counts as 0 (the constant border).
// cv::remap saturates ix and iy to short; as it refuses images of 32767
// pixels a side, that moves no position outside the image inside it.

namespace {

constexpr int kFractionBits = 5;
constexpr int kOne = 1 << kFractionBits;
constexpr int kFractionMask = kOne - 1;
constexpr int kChannels = 3;

using Source = BilinearSampler::Source;

int toFixedPoint(float coordinate) {
    const float scaled = coordinate * static_cast<float>(kOne);
    if (!(scaled >= -2147483648.0f && scaled < 2147483648.0f)) {
        return INT_MIN;
    }
    return static_cast<int>(std::nearbyint(scaled));
}

void samplePixel(const Source& source, int fixedX, int fixedY, uchar* out) {
    static const uchar kBlack[kChannels] = {0, 0, 0};
    const int ix = fixedX >> kFractionBits;
    const int iy = fixedY >> kFractionBits;
    const int fx = fixedX & kFractionMask;
    const int fy = fixedY & kFractionMask;
    auto pixel = [&](int x, int y) {
        const bool inside = static_cast<unsigned>(x) < static_cast<unsigned>(source.cols) &&
                            static_cast<unsigned>(y) < static_cast<unsigned>(source.rows);
        return inside ? source.data + static_cast<size_t>(y) * source.step + static_cast<size_t>(x) * kChannels
                      : kBlack;
    };
    const uchar* topLeft = pixel(ix, iy);
    const uchar* topRight = pixel(ix + 1, iy);
    const uchar* bottomLeft = pixel(ix, iy + 1);
    const uchar* bottomRight = pixel(ix + 1, iy + 1);
    for (int channel = 0; channel < kChannels; ++channel) {
        const int top = (kOne - fx) * topLeft[channel] + fx * topRight[channel];
        const int bottom = (kOne - fx) * bottomLeft[channel] + fx * bottomRight[channel];
        out[channel] = static_cast<uchar>(((kOne - fy) * top + fy * bottom + 512) >> 10);
    }
}

// Where the samples lie: given in tables, or on an arc, worked out as
// float(cosA * radius + cx) and float(radius * sinA + cy) in double precision.
struct TablePositions {
    const float* x;
    const float* y;

    float xAt(int i) const { return x[i]; }
    float yAt(int i) const { return y[i]; }
};

struct ArcPositions {
    const double* cosA;
    const double* sinA;
    double radius;
    double cx;
    double cy;

    float xAt(int i) const { return static_cast<float>(cosA[i] * radius + cx); }
    float yAt(int i) const { return static_cast<float>(radius * sinA[i] + cy); }
};

template <class Positions>
void sampleRowPortable(const Source& source, const Positions& positions, uchar* out, int first, int count) {
    for (int i = first; i < count; ++i) {
        samplePixel(source, toFixedPoint(positions.xAt(i)), toFixedPoint(positions.yAt(i)), out + kChannels * i);
    }
}

#if FISHEYE_SAMPLER_AVX2

// Eight positions from i on, as floats.
__attribute__((target("avx2"))) inline __m256 eightX(const TablePositions& positions, int i) {
    return _mm256_loadu_ps(positions.x + i);
}

__attribute__((target("avx2"))) inline __m256 eightY(const TablePositions& positions, int i) {
    return _mm256_loadu_ps(positions.y + i);
}

// No fused multiply-add: the products round as the scalar code's do.
__attribute__((target("avx2"))) inline __m256 eightX(const ArcPositions& positions, int i) {
    const __m256d radius = _mm256_set1_pd(positions.radius);
    const __m256d cx = _mm256_set1_pd(positions.cx);
    const __m128 low = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(positions.cosA + i), radius), cx));
    const __m128 high =
        _mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(positions.cosA + i + 4), radius), cx));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1);
}

__attribute__((target("avx2"))) inline __m256 eightY(const ArcPositions& positions, int i) {
    const __m256d radius = _mm256_set1_pd(positions.radius);
    const __m256d cy = _mm256_set1_pd(positions.cy);
    const __m128 low = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(radius, _mm256_loadu_pd(positions.sinA + i)), cy));
    const __m128 high =
        _mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(radius, _mm256_loadu_pd(positions.sinA + i + 4)), cy));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1);
}

// The pixels of a 2x2 block's row for four samples: an 8-byte load from each
// sample's left pixel (its right pixel and two bytes beyond), two samples per
// 128-bit lane, the lanes in the order given.
__attribute__((target("avx2"))) inline __m256i loadPairs(const uchar* row, const int* offsets, int a, int b, int c,
                                                         int d) {
    const __m128i low = _mm_castpd_si128(_mm_loadh_pd(
        _mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + offsets[a]))),
        reinterpret_cast<const double*>(row + offsets[b])));
    const __m128i high = _mm_castpd_si128(_mm_loadh_pd(
        _mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + offsets[c]))),
        reinterpret_cast<const double*>(row + offsets[d])));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}

// ((32 - fy) top + fy bottom + 512) >> 10 for interleaved (top, bottom) words
// of two samples, their vertical weights picked from the eight by `lanes`.
__attribute__((target("avx2"))) inline __m256i blendVertically(__m256i topBottom, __m256i weightY, __m256i lanes) {
    const __m256i sum = _mm256_madd_epi16(topBottom, _mm256_permutevar8x32_epi32(weightY, lanes));
    return _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(512)), 10);
}

// Eight samples at a time while each one's 2x2 block lies inside with room for
// the 8-byte loads (ix <= cols - 3, iy <= rows - 2); any other group is taken
// sample by sample. The caller guarantees cols >= 3, rows >= 2 and byte
// offsets within int.
template <class Positions>
__attribute__((target("avx2"))) void sampleRowAvx2(const Source& source, const Positions& positions, uchar* out,
                                                   int count) {
    const __m256 scale = _mm256_set1_ps(static_cast<float>(kOne));
    const __m256i fractionMask = _mm256_set1_epi32(kFractionMask);
    const __m256i one = _mm256_set1_epi32(kOne);
    const __m256i lastX = _mm256_set1_epi32(source.cols - 3);
    const __m256i lastY = _mm256_set1_epi32(source.rows - 2);
    const __m256i step = _mm256_set1_epi32(static_cast<int>(source.step));
    // (left, right) byte pairs of each channel, a zero pair in place of a fourth.
    const __m256i pairChannels = _mm256_setr_epi8(0, 3, 1, 4, 2, 5, -1, -1, 8, 11, 9, 12, 10, 13, -1, -1, 0, 3, 1, 4, 2,
                                                  5, -1, -1, 8, 11, 9, 12, 10, 13, -1, -1);
    const __m256i dropFourth =
        _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14,
                         -1, -1, -1, -1);
    const __m256i joinLanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    // Group A holds samples 0, 1 | 4, 5 and group B 2, 3 | 6, 7, so that the
    // packed results come out in order; these pick each sample's weights.
    const __m256i lanesA = _mm256_setr_epi32(0, 0, 1, 1, 4, 4, 5, 5);
    const __m256i lanesB = _mm256_setr_epi32(2, 2, 3, 3, 6, 6, 7, 7);
    const __m256i lanes04 = _mm256_setr_epi32(0, 0, 0, 0, 4, 4, 4, 4);
    const __m256i lanes15 = _mm256_setr_epi32(1, 1, 1, 1, 5, 5, 5, 5);
    const __m256i lanes26 = _mm256_setr_epi32(2, 2, 2, 2, 6, 6, 6, 6);
    const __m256i lanes37 = _mm256_setr_epi32(3, 3, 3, 3, 7, 7, 7, 7);
    const uchar* top = source.data;
    const uchar* bottom = source.data + source.step;
    alignas(32) int offsets[8];
    alignas(32) int fixedXs[8];
    alignas(32) int fixedYs[8];

    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i fixedX = _mm256_cvtps_epi32(_mm256_mul_ps(eightX(positions, i), scale));
        const __m256i fixedY = _mm256_cvtps_epi32(_mm256_mul_ps(eightY(positions, i), scale));
        const __m256i ix = _mm256_srai_epi32(fixedX, kFractionBits);
        const __m256i iy = _mm256_srai_epi32(fixedY, kFractionBits);
        // Unsigned comparisons: negative positions fail them too.
        const __m256i inside = _mm256_and_si256(_mm256_cmpeq_epi32(_mm256_min_epu32(ix, lastX), ix),
                                                _mm256_cmpeq_epi32(_mm256_min_epu32(iy, lastY), iy));
        if (_mm256_movemask_epi8(inside) != -1) {
            _mm256_store_si256(reinterpret_cast<__m256i*>(fixedXs), fixedX);
            _mm256_store_si256(reinterpret_cast<__m256i*>(fixedYs), fixedY);
            for (int k = 0; k < 8; ++k) {
                samplePixel(source, fixedXs[k], fixedYs[k], out + kChannels * (i + k));
            }
            continue;
        }
        _mm256_store_si256(reinterpret_cast<__m256i*>(offsets),
                           _mm256_add_epi32(_mm256_mullo_epi32(iy, step),
                                            _mm256_add_epi32(ix, _mm256_add_epi32(ix, ix))));

        // Horizontal weights as bytes (32 - fx, fx) in every 16 bits, vertical
        // ones as words (32 - fy, fy) in every 32 bits.
        const __m256i fx = _mm256_and_si256(fixedX, fractionMask);
        const __m256i fy = _mm256_and_si256(fixedY, fractionMask);
        __m256i weightX = _mm256_or_si256(_mm256_slli_epi32(fx, 8), _mm256_sub_epi32(one, fx));
        weightX = _mm256_or_si256(weightX, _mm256_slli_epi32(weightX, 16));
        const __m256i weightY = _mm256_or_si256(_mm256_slli_epi32(fy, 16), _mm256_sub_epi32(one, fy));

        const __m256i weightXA = _mm256_permutevar8x32_epi32(weightX, lanesA);
        const __m256i weightXB = _mm256_permutevar8x32_epi32(weightX, lanesB);
        const __m256i topA =
            _mm256_maddubs_epi16(_mm256_shuffle_epi8(loadPairs(top, offsets, 0, 1, 4, 5), pairChannels), weightXA);
        const __m256i bottomA =
            _mm256_maddubs_epi16(_mm256_shuffle_epi8(loadPairs(bottom, offsets, 0, 1, 4, 5), pairChannels), weightXA);
        const __m256i topB =
            _mm256_maddubs_epi16(_mm256_shuffle_epi8(loadPairs(top, offsets, 2, 3, 6, 7), pairChannels), weightXB);
        const __m256i bottomB =
            _mm256_maddubs_epi16(_mm256_shuffle_epi8(loadPairs(bottom, offsets, 2, 3, 6, 7), pairChannels), weightXB);

        const __m256i samples04 = blendVertically(_mm256_unpacklo_epi16(topA, bottomA), weightY, lanes04);
        const __m256i samples15 = blendVertically(_mm256_unpackhi_epi16(topA, bottomA), weightY, lanes15);
        const __m256i samples26 = blendVertically(_mm256_unpacklo_epi16(topB, bottomB), weightY, lanes26);
        const __m256i samples37 = blendVertically(_mm256_unpackhi_epi16(topB, bottomB), weightY, lanes37);
        const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(samples04, samples15),
                                                  _mm256_packs_epi32(samples26, samples37));
        const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(bytes, dropFourth), joinLanes);
        uchar* destination = out + kChannels * i;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination), _mm256_castsi256_si128(packed));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(destination + 16), _mm256_extracti128_si256(packed, 1));
    }
    sampleRowPortable(source, positions, out, i, count);
}

bool processorHasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

#endif

}  // namespace

bool bilinearSamplerHasVectorCode() {
#if FISHEYE_SAMPLER_AVX2
    return processorHasAvx2();
#else
    return false;
#endif
}

BilinearSampler::BilinearSampler(const cv::Mat& src, SamplerCode code)
    : src_(src), source_{src.data, src.step[0], src.cols, src.rows} {
    CV_CheckTypeEQ(src.type(), CV_8UC3, "BilinearSampler: the source must be 8-bit RGB");
    CV_Assert(!src.empty() && src.dims == 2 && src.cols < SHRT_MAX && src.rows < SHRT_MAX);
    if (code == SamplerCode::Portable) {
        code_ = Code::Portable;
        return;
    }
#if FISHEYE_SAMPLER_AVX2
    const bool offsetsFit = src.step[0] * static_cast<size_t>(src.rows) <= static_cast<size_t>(INT_MAX);
    if (processorHasAvx2() && src.cols >= 3 && src.rows >= 2 && offsetsFit) {
        code_ = Code::Avx2;
    }
#endif
}

template <class Positions>
void BilinearSampler::sample(const Positions& positions, uchar* out, int count) const {
    switch (code_) {
    case Code::Portable:
        sampleRowPortable(source_, positions, out, 0, count);
        return;
    case Code::Avx2:
#if FISHEYE_SAMPLER_AVX2
        sampleRowAvx2(source_, positions, out, count);
        return;
#else
        break;
#endif
    case Code::Remap:
        break;
    }
    // OpenCV's own vector code beats the portable code.
    constexpr int kChunk = 256;
    float x[kChunk];
    float y[kChunk];
    for (int first = 0; first < count; first += kChunk) {
        const int n = std::min(kChunk, count - first);
        for (int i = 0; i < n; ++i) {
            x[i] = positions.xAt(first + i);
            y[i] = positions.yAt(first + i);
        }
        cv::Mat rowOut(1, n, CV_8UC3, out + kChannels * first);
        cv::remap(src_, rowOut, cv::Mat(1, n, CV_32FC1, x), cv::Mat(1, n, CV_32FC1, y), cv::INTER_LINEAR,
                  cv::BORDER_CONSTANT, cv::Scalar());
    }
}

void BilinearSampler::sampleRow(const float* mapX, const float* mapY, uchar* out, int count) const {
    sample(TablePositions{mapX, mapY}, out, count);
}

void BilinearSampler::sampleArc(const double* cosA, const double* sinA, double radius, double cx, double cy,
                                uchar* out, int count) const {
    sample(ArcPositions{cosA, sinA, radius, cx, cy}, out, count);
}

void BilinearSampler::prefetchArc(const double* cosA, const double* sinA, double radius, double cx, double cy,
                                  int count, int stride) const {
    for (int i = 0; i < count; i += stride) {
        const double x = cosA[i] * radius + cx;
        const double y = radius * sinA[i] + cy;
        // Compared as doubles: a position far outside has no int.
        if (x >= 0 && x < source_.cols && y >= 0 && y < source_.rows - 1) {
            const uchar* pixel = source_.data + static_cast<size_t>(y) * source_.step +
                                 static_cast<size_t>(x) * kChannels;
            __builtin_prefetch(pixel);
            __builtin_prefetch(pixel + source_.step);
        }
    }
}

void sampleBilinear(const cv::Mat& src, const cv::Mat& mapX, const cv::Mat& mapY, cv::Mat& dst, SamplerCode code) {
    CV_CheckTypeEQ(mapX.type(), CV_32FC1, "sampleBilinear: the x table must be single floats");
    CV_CheckTypeEQ(mapY.type(), CV_32FC1, "sampleBilinear: the y table must be single floats");
    CV_Assert(mapX.size() == mapY.size());
    const BilinearSampler sampler(src, code);
    dst.create(mapX.size(), CV_8UC3);
    CV_Assert(dst.data != src.data);
    for (int row = 0; row < dst.rows; ++row) {
        sampler.sampleRow(mapX.ptr<float>(row), mapY.ptr<float>(row), dst.ptr<uchar>(row), dst.cols);
    }
}
