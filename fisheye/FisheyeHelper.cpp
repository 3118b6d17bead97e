#include "fisheye/FisheyeHelper.h"

#include "fisheye/BilinearSampler.h"
#include "services/HugePages.h"

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

// The unwrap, for a frame of `rows` x `cols` pixels:
//  1. Polar image P of H = rows angle samples by W = cols / (1 + radialShrink)
//     radius samples. P(i, j) samples the frame bilinearly at
//     (cx + r cos a, cy + r sin a), a = 2*pi*i / H, r = (j + 1) * R / W,
//     black outside the frame; (cx, cy) = (cols/2, rows/2) + centerOffset and
//     R = min(rows, cols)/2 - radiusTrim.
//  2. P resized to S rows by d columns (S the working size, d the band height).
//  3. Transposed to d x S and mirrored left-right: band row y lies at radius
//     ~ (y + 1/2) * R / d, band column x looks along a ~ 2*pi*(S - x - 1/2) / S.
//  4. Sphere: black rows below the band up to S/2 rows. Cylinder: S/4 black
//     rows above and below.
// The rounding of every step is part of the result: the tables are computed
// in double precision and stored as floats exactly as written below, and the
// target is built without contraction of multiply-adds.
//
// A frame takes a shorter road to the same pixels when the band keeps the
// polar image's rows and the frame is 8-bit RGB (a landscape video frame):
// steps 2 and 3 only blend pairs of polar columns along each row, so only the
// columns they read are sampled, transposed and mirrored: row k of the
// samples holds polar column k for the band's columns in order. Band row y is
// then the blend of two such rows. The panorama is made in tiles of band
// columns, each sampled (by BilinearSampler, cv::remap's bytes at less cost)
// and blended while it is in the cache, over OpenCV's threads. The positions
// are worked out for each tile row from the rays' cosines and sines and the
// columns' radii, as the tables were: a 4K frame's tables for these samples
// would be 23 MB to read again for every frame.

namespace {

// Reported as the source file of the module's own errors.
constexpr const char* kModuleFile = "FisheyeHelper";

constexpr int kWarpFillOutliers = 8;
constexpr int kInverseMap = 16;
constexpr int kUnwrapFlags = cv::INTER_LINEAR | kWarpFillOutliers;

// Everything the stored tables and matrices were built from. The all-zero key
// matches no frame (a frame has at least one row), so it stands for "no
// tables": at start-up and while a build is under way.
struct UnwrapCacheKey {
    int rows = 0;
    int cols = 0;
    int type = 0;
    bool roundSize = false;
    int radiusTrim = 0;
    float radialShrink = 0.0f;
    CvPoint2D32f centerOffset = {0.0f, 0.0f};

    // Floats compare as floats, so a NaN offset never matches.
    bool operator==(const UnwrapCacheKey& other) const {
        return rows == other.rows && cols == other.cols && type == other.type && roundSize == other.roundSize &&
               radiusTrim == other.radiusTrim && radialShrink == other.radialShrink &&
               centerOffset.x == other.centerOffset.x && centerOffset.y == other.centerOffset.y;
    }
};

// Module state, one per process. Defined in this order so that it is
// constructed in this order before main and released in reverse at exit.
cv::Ptr<CvMat> mapx;
cv::Ptr<CvMat> mapy;
cv::Mat polarImage;
cv::Mat resizedBand;
cv::Mat transposedBand;
cv::Mat flippedBand;
cv::Mat borderedPanorama;
UnwrapCacheKey unwrapCacheKey;
int borderRows = 0;

// The band row's pair of polar columns and weights, as cv::resize blends them.
struct ColumnBlend {
    int first = 0;   // columns of the sampled polar image
    int second = 0;
    int firstWeight = 0;  // in 1/2048
    int secondWeight = 0;
};
// The shorter road, when the last build allows it: sample (k, x) lies on
// polar row S - 1 - x at the k-th column the blends read, that is at
// bandCos[x] and bandSin[x] times sampledRadius[k] from the centre.
bool blendSampledColumns = false;
std::vector<double> bandCos;
std::vector<double> bandSin;
std::vector<double> sampledRadius;
CvPoint2D32f sampledCenter = {0.0f, 0.0f};
std::vector<ColumnBlend> bandBlends;

void adviseHugePages(const cv::Mat& matrix) {
    platform::adviseHugePages(matrix.data, matrix.total() * matrix.elemSize());
}

float* tableRow(const cv::Ptr<CvMat>& table, int row) {
    return reinterpret_cast<float*>(table->data.ptr + static_cast<size_t>(row) * static_cast<size_t>(table->step));
}

// Row i looks along a = 2*pi*i / H; column j samples at r = (j + 1) * R / W,
// so no column samples the centre itself and the last one reaches R. The
// shorter road takes its rays and radii from here too, and
// BilinearSampler::sampleArc rounds the positions as polarX and polarY do.
double polarAngle(int row, int rows) {
    return static_cast<double>(2 * row) * CV_PI / rows;
}

double polarRadius(int column, int cols, double maxRadius) {
    return ((column + 1) * maxRadius) / cols;
}

float polarX(double cosA, double radius, CvPoint2D32f center) {
    return static_cast<float>(cosA * radius + static_cast<double>(center.x));
}

float polarY(double sinA, double radius, CvPoint2D32f center) {
    return static_cast<float>(radius * sinA + static_cast<double>(center.y));
}

void fillForwardTables(int rows, int cols, CvPoint2D32f center, double maxRadius) {
    for (int i = 0; i < rows; ++i) {
        const double angle = polarAngle(i, rows);
        const double sinA = std::sin(angle);
        const double cosA = std::cos(angle);
        float* x = tableRow(mapx, i);
        float* y = tableRow(mapy, i);
        for (int j = 0; j < cols; ++j) {
            const double radius = polarRadius(j, cols, maxRadius);
            x[j] = polarX(cosA, radius, center);
            y[j] = polarY(sinA, radius, center);
        }
    }
}

// Destination (x, y) samples the polar source at column (|p| + 1) * cols / R
// and row angle(p) * rows / 2pi, p = (x - cx, y - cy); the scales use the
// source's size while the tables have the destination's.
void fillInverseTables(const CvMat& src, int rows, int cols, CvPoint2D32f center, double maxRadius) {
    const double pscale = src.cols / maxRadius;
    const double ascale = src.rows / (2 * CV_PI);

    cv::AutoBuffer<float> scratch(4 * static_cast<size_t>(cols));
    float* bufX = scratch.data();
    float* bufY = bufX + cols;
    float* magnitude = bufY + cols;
    float* angle = magnitude + cols;
    CvMat bx = cvMat(1, cols, CV_32FC1, bufX);
    CvMat by = cvMat(1, cols, CV_32FC1, bufY);
    CvMat magnitudeRow = cvMat(1, cols, CV_32FC1, magnitude);
    CvMat angleRow = cvMat(1, cols, CV_32FC1, angle);

    for (int x = 0; x < cols; ++x) {
        bufX[x] = static_cast<float>(x) - center.x;
    }

    for (int y = 0; y < rows; ++y) {
        const float dy = static_cast<float>(y) - center.y;
        std::fill(bufY, bufY + cols, dy);
        cvCartToPolar(&bx, &by, &magnitudeRow, &angleRow, 0);
        float* mx = tableRow(mapx, y);
        float* my = tableRow(mapy, y);
        for (int x = 0; x < cols; ++x) {
            magnitude[x] += 1.0f;
            mx[x] = static_cast<float>(magnitude[x] * pscale);
            my[x] = static_cast<float>(angle[x] * ascale);
        }
    }
}

// cv::resize's linear weights for a width change of `from` to `to` columns at an
// unchanged row count, computed as it computes them: positions in single
// precision, weights in 1/2048 rounded to nearest even, both taps at the edge
// column past either end.
std::vector<ColumnBlend> resizeBlends(int from, int to) {
    constexpr int kCoefficientScale = 2048;
    const double scale = 1.0 / (static_cast<double>(to) / from);
    std::vector<ColumnBlend> blends(static_cast<size_t>(to));
    for (int column = 0; column < to; ++column) {
        float position = static_cast<float>((column + 0.5) * scale - 0.5);
        int left = cvFloor(position);
        position -= static_cast<float>(left);
        bool pastEnd = false;
        if (left < 0) {
            position = 0.0f;
            left = 0;
        }
        if (left + 1 >= from) {
            pastEnd = true;
            if (left >= from - 1) {
                position = 0.0f;
                left = from - 1;
            }
        }
        ColumnBlend& blend = blends[static_cast<size_t>(column)];
        blend.first = left;
        blend.second = pastEnd ? left : left + 1;
        blend.firstWeight = cv::saturate_cast<short>((1.0f - position) * kCoefficientScale);
        blend.secondWeight = pastEnd ? 0 : cv::saturate_cast<short>(position * kCoefficientScale);
    }
    return blends;
}

// After a build: the rays of the band's columns, mirrored, the radii of the
// polar columns the blends read, and blends that point at those columns' rows
// of the samples.
void prepareSampledColumns(int polarRows, int polarCols, int bandRows, CvPoint2D32f center, double maxRadius) {
    bandBlends = resizeBlends(polarCols, bandRows);
    std::vector<int> sampledIndex(static_cast<size_t>(polarCols), -1);
    sampledRadius.clear();
    for (ColumnBlend& blend : bandBlends) {
        for (int* column : {&blend.first, &blend.second}) {
            int& index = sampledIndex[static_cast<size_t>(*column)];
            if (index < 0) {
                index = static_cast<int>(sampledRadius.size());
                sampledRadius.push_back(polarRadius(*column, polarCols, maxRadius));
            }
            *column = index;
        }
    }
    bandCos.resize(static_cast<size_t>(polarRows));
    bandSin.resize(static_cast<size_t>(polarRows));
    for (int x = 0; x < polarRows; ++x) {
        const double angle = polarAngle(polarRows - 1 - x, polarRows);
        bandCos[static_cast<size_t>(x)] = std::cos(angle);
        bandSin[static_cast<size_t>(x)] = std::sin(angle);
    }
    sampledCenter = center;
}

// out[i] = (a[i] * aWeight + b[i] * bWeight + 1024) >> 11, saturated: the
// rounding of cv::resize's linear blend at an unchanged row count.
void blendRows(const uchar* a, const uchar* b, int aWeight, int bWeight, uchar* out, int count) {
    int i = 0;
#if CV_SIMD128
    const auto wa = static_cast<short>(aWeight);
    const auto wb = static_cast<short>(bWeight);
    const cv::v_int16x8 weights(wa, wb, wa, wb, wa, wb, wa, wb);
    const cv::v_int32x4 half = cv::v_setall_s32(1024);
    auto blendPairs = [&](const cv::v_uint16x8& pairs) {
        return cv::v_shr<11>(cv::v_dotprod(cv::v_reinterpret_as_s16(pairs), weights) + half);
    };
    for (; i + 16 <= count; i += 16) {
        cv::v_uint16x8 aLow, aHigh, bLow, bHigh;
        cv::v_expand(cv::v_load(a + i), aLow, aHigh);
        cv::v_expand(cv::v_load(b + i), bLow, bHigh);
        cv::v_uint16x8 pairs0, pairs1, pairs2, pairs3;
        cv::v_zip(aLow, bLow, pairs0, pairs1);
        cv::v_zip(aHigh, bHigh, pairs2, pairs3);
        const cv::v_int16x8 low = cv::v_pack(blendPairs(pairs0), blendPairs(pairs1));
        const cv::v_int16x8 high = cv::v_pack(blendPairs(pairs2), blendPairs(pairs3));
        cv::v_store(out + i, cv::v_pack_u(low, high));
    }
#endif
    for (; i < count; ++i) {
        out[i] = cv::saturate_cast<uchar>((a[i] * aWeight + b[i] * bWeight + 1024) >> 11);
    }
}

// Band columns go in tiles: each tile's samples of the columns read (one row
// per column, the tile's band columns along it) are taken into a buffer of
// the worker's own and blended from there into the band's rows.
class SampleIntoBand : public cv::ParallelLoopBody {
public:
    SampleIntoBand(const cv::Mat& src, cv::Mat& band) : sampler_(src), band_(band) {}

    void operator()(const cv::Range& tiles) const override {
        const int side = static_cast<int>(bandCos.size());
        const int sampledRows = static_cast<int>(sampledRadius.size());
        cv::Mat samples(sampledRows, tileColumns_, CV_8UC3);
        for (int tile = tiles.start; tile < tiles.end; ++tile) {
            const int first = tile * tileColumns_;
            const int count = std::min(side, first + tileColumns_) - first;
            cv::Mat tileSamples = samples.colRange(0, count);
            const double* cosA = &bandCos[static_cast<size_t>(first)];
            const double* sinA = &bandSin[static_cast<size_t>(first)];
            for (int k = 0; k < sampledRows; ++k) {
                if (k + kPrefetchRows < sampledRows) {
                    sampler_.prefetchArc(cosA, sinA, sampledRadius[static_cast<size_t>(k + kPrefetchRows)], cx_, cy_,
                                         count, kPrefetchStride);
                }
                sampler_.sampleArc(cosA, sinA, sampledRadius[static_cast<size_t>(k)], cx_, cy_,
                                   tileSamples.ptr<uchar>(k), count);
            }
            for (int bandRow = 0; bandRow < band_.rows; ++bandRow) {
                const ColumnBlend& blend = bandBlends[static_cast<size_t>(bandRow)];
                blendRows(tileSamples.ptr<uchar>(blend.first), tileSamples.ptr<uchar>(blend.second), blend.firstWeight,
                          blend.secondWeight, band_.ptr<uchar>(bandRow) + 3 * first, 3 * count);
            }
        }
    }

    // Over OpenCV's threads. ThreadSanitizer cannot follow TBB's hand-over to
    // its workers, so a build with it works on the calling thread.
    static void sample(const cv::Mat& src, cv::Mat& band) {
        const SampleIntoBand body(src, band);
        const cv::Range tiles(0, (static_cast<int>(bandCos.size()) + body.tileColumns_ - 1) / body.tileColumns_);
#if defined(__SANITIZE_THREAD__)
        body(tiles);
#else
        cv::parallel_for_(tiles, body);
#endif
    }

private:
    // Wider tiles give the remap fewer and longer rows, which costs less per
    // pixel; at least two tiles per OpenCV thread keep every worker busy.
    static int tileColumns(int side) {
        const int perThread = side / (2 * std::max(1, cv::getNumThreads())) / 16 * 16;
        return std::clamp(perThread, 32, 128);
    }

    // The frame is new to the cache every time, and the processor cannot
    // guess an arc's lines: they are asked for an arc about 16 pixels further
    // out (radii grow by about half a pixel a row), at every fourth position
    // (at the rim some 12 pixels apart). This took a 1080p frame's unwrap from
    // 2.85 to 2.0 ms on one CPU.
    static constexpr int kPrefetchRows = 32;
    static constexpr int kPrefetchStride = 4;
    const BilinearSampler sampler_;
    const double cx_ = static_cast<double>(sampledCenter.x);
    const double cy_ = static_cast<double>(sampledCenter.y);
    cv::Mat& band_;
    const int tileColumns_ = tileColumns(static_cast<int>(bandCos.size()));
};

// The unwrap's result through the sampled columns: band rows [top, top + bandRows)
// of the panorama, black rows around them (the caller may have drawn on the last result).
cv::Mat blendSampledBand(const cv::Mat& src, int type, int bandRows) {
    const int side = static_cast<int>(bandCos.size());
    // A frame of another element type in between took the plain steps, which
    // gave these matrices its type; these calls keep the buffers otherwise.
    if (type <= 0) {
        flippedBand.create(bandRows, side, CV_8UC3);
        SampleIntoBand::sample(src, flippedBand);
        return flippedBand;
    }
    borderedPanorama.create(type == 1 ? side / 2 : 3 * (side / 4), side, CV_8UC3);
    const int top = type == 1 ? 0 : borderRows;
    cv::Mat band = borderedPanorama.rowRange(top, top + bandRows);
    SampleIntoBand::sample(src, band);
    borderedPanorama.rowRange(0, top).setTo(cv::Scalar::all(0));
    borderedPanorama.rowRange(top + bandRows, borderedPanorama.rows).setTo(cv::Scalar::all(0));
    return borderedPanorama;
}

}  // namespace

void fisheyeremap(const CvArr* srcArr, CvArr* dstArr, const CvArr* mapxArr, const CvArr* mapyArr, int flags,
                  CvScalar fillval) {
    cv::Mat src = cv::cvarrToMat(srcArr, false, true, 0);
    cv::Mat dst = cv::cvarrToMat(dstArr, false, true, 0);
    const cv::Mat dst0 = dst;
    cv::Mat mapxMat = cv::cvarrToMat(mapxArr, false, true, 0);
    cv::Mat mapyMat = cv::cvarrToMat(mapyArr, false, true, 0);

    if (!(src.type() == dst.type() && dst.size() == mapxMat.size())) {
        cv::error(cv::Error::StsAssert, "src.type() == dst.type() && dst.size() == mapx.size()", "fisheyeremap",
                  kModuleFile, 24);
    }

    cv::remap(src, dst, mapxMat, mapyMat, flags & cv::INTER_MAX,
              (flags & kWarpFillOutliers) ? cv::BORDER_CONSTANT : cv::BORDER_TRANSPARENT, fillval);

    // A destination header without data would have been given a new buffer
    // that nobody but this function sees.
    if (dst0.data != dst.data) {
        cv::error(cv::Error::StsAssert, "dst0.data == dst.data", "fisheyeremap", kModuleFile, 30);
    }
}

void fisheyeLinear(const CvArr* srcArr, CvArr* dstArr, CvPoint2D32f center, double maxRadius, int flags) {
    CvMat srcStub;
    CvMat dstStub;
    const CvMat* src = cvGetMat(srcArr, &srcStub);
    CvMat* dst = cvGetMat(dstArr, &dstStub);

    if (!CV_ARE_TYPES_EQ(src, dst)) {
        cv::error(cv::Error::StsUnmatchedFormats, "", "fisheyeLinear", kModuleFile, 46);
    }

    // The unwrap's key describes the tables it built; these are not those.
    unwrapCacheKey = UnwrapCacheKey{};

    const int rows = dst->rows;
    const int cols = dst->cols;
    mapx = cv::Ptr<CvMat>(cvCreateMat(rows, cols, CV_32FC1));
    mapy = cv::Ptr<CvMat>(cvCreateMat(rows, cols, CV_32FC1));
    platform::adviseHugePages(mapx->data.ptr, static_cast<size_t>(mapx->step) * static_cast<size_t>(rows));
    platform::adviseHugePages(mapy->data.ptr, static_cast<size_t>(mapy->step) * static_cast<size_t>(rows));

    if (flags & kInverseMap) {
        fillInverseTables(*src, rows, cols, center, maxRadius);
    } else {
        fillForwardTables(rows, cols, center, maxRadius);
    }

    fisheyeremap(src, dst, mapx.get(), mapy.get(), flags, cvScalarAll(0));
}

void fisheyeRemapCached(const CvArr* srcArr, CvArr* dstArr, int flags) {
    CvMat srcStub;
    CvMat dstStub;
    const CvMat* src = cvGetMat(srcArr, &srcStub);
    CvMat* dst = cvGetMat(dstArr, &dstStub);
    fisheyeremap(src, dst, mapx.get(), mapy.get(), flags, cvScalarAll(0));
}

void fisheyeLinearMat(cv::InputArray src, cv::OutputArray dst, CvPoint2D32f center, double maxRadius, int flags) {
    const cv::Mat srcMat = src.getMat();
    dst.create(srcMat.size(), srcMat.type());
    cv::Mat dstMat = dst.getMat();
    CvMat srcHeader = cvMat(srcMat);
    CvMat dstHeader = cvMat(dstMat);
    fisheyeLinear(&srcHeader, &dstHeader, center, maxRadius, flags);
}

cv::Mat fisheyeMapX() {
    return cv::cvarrToMat(mapx.get());
}

cv::Mat fisheyeMapY() {
    return cv::cvarrToMat(mapy.get());
}

cv::Mat fisheyeUnwrap(cv::Mat src, int type, bool roundSize, int radiusTrim, float radialShrink,
                      CvPoint2D32f centerOffset) {
    if (src.empty()) {
        CV_Error(cv::Error::StsBadArg, "fisheyeUnwrap: the frame is empty");
    }
    CV_CheckEQ(src.dims, 2, "fisheyeUnwrap: the frame must be a two-dimensional image");
    CV_CheckLT(std::max(src.rows, src.cols), static_cast<int>(SHRT_MAX),
               "fisheyeUnwrap: cv::remap handles frames of fewer than 32767 pixels a side");
    CV_CheckLE(type, 2, "fisheyeUnwrap: type must be 1 (sphere), 2 (cylinder) or 0 and below (band alone)");
    CV_CheckGT(radialShrink, -1.0f, "fisheyeUnwrap: radialShrink must be a number above -1");

    // In single precision: the count decides the tables' size, and a double
    // division gives another count for some shrinks.
    const float polarColumns = static_cast<float>(src.cols) / (1.0f + radialShrink);
    CV_CheckGE(polarColumns, 1.0f, "fisheyeUnwrap: radialShrink leaves the polar image without a column");
    CV_CheckLT(polarColumns, static_cast<float>(SHRT_MAX),
               "fisheyeUnwrap: radialShrink gives the polar image more columns than cv::remap handles");

    const int polarRows = src.rows;
    const int polarCols = static_cast<int>(polarColumns);

    const int shorterSide = std::min(src.rows, src.cols);
    const int workingSize = roundSize ? std::clamp(512 * (shorterSide / 512), 512, 4096) : shorterSide;
    // 0.6111111111111112 is the double nearest 11/18.
    const int bandRows = type == 1 ? static_cast<int>((workingSize * 0.6111111111111112) * 0.5) : workingSize / 4;
    CV_CheckGE(bandRows, 1, "fisheyeUnwrap: the frame's shorter side leaves the band without rows");

    UnwrapCacheKey key;
    key.rows = src.rows;
    key.cols = src.cols;
    key.type = type;
    key.roundSize = roundSize;
    key.radiusTrim = radiusTrim;
    key.radialShrink = radialShrink;
    key.centerOffset = centerOffset;

    const bool build = !(key == unwrapCacheKey);
    if (build) {
        // Until the tables and matrices stand, the key claims none: a build
        // that throws leaves the next call to build again.
        unwrapCacheKey = UnwrapCacheKey{};
        blendSampledColumns = false;

        polarImage = cv::Mat(polarRows, polarCols, src.type());
        adviseHugePages(polarImage);
        if (type == 1) {
            borderedPanorama = cv::Mat(workingSize / 2, workingSize, CV_8UC3);
            borderRows = workingSize / 2 - bandRows;
        } else if (type == 2) {
            borderedPanorama = cv::Mat(3 * (workingSize / 4), workingSize, CV_8UC3);
            borderRows = workingSize / 4;
        }
        adviseHugePages(borderedPanorama);

        const CvPoint2D32f center = cvPoint2D32f(static_cast<float>(src.cols / 2) + centerOffset.x,
                                                 static_cast<float>(src.rows / 2) + centerOffset.y);
        // Exact for every int trim, where an int subtraction could overflow.
        const double maxRadius = static_cast<double>(shorterSide / 2) - static_cast<double>(radiusTrim);

        CvMat srcHeader = cvMat(src);
        CvMat polarHeader = cvMat(polarImage);
        fisheyeLinear(&srcHeader, &polarHeader, center, maxRadius, kUnwrapFlags);
        if (workingSize == polarRows && src.type() == CV_8UC3) {
            prepareSampledColumns(polarRows, polarCols, bandRows, center, maxRadius);
            flippedBand = cv::Mat(bandRows, workingSize, CV_8UC3);
            blendSampledColumns = true;
        }
        unwrapCacheKey = key;
    }

    if (blendSampledColumns && src.type() == CV_8UC3) {
        polarImage.release();  // the build's alone
        return blendSampledBand(src, type, bandRows);
    }

    if (!build) {
        // Kept between calls (3 MB a 1080p frame); the key leaves out the
        // element type, so a frame of another type gets a polar image of its own.
        polarImage.create(polarRows, polarCols, src.type());
        cv::remap(src, polarImage, cv::cvarrToMat(mapx.get()), cv::cvarrToMat(mapy.get()), cv::INTER_LINEAR,
                  cv::BORDER_CONSTANT, cv::Scalar());
    }

    cv::resize(polarImage, resizedBand, cv::Size(bandRows, workingSize), 0, 0, cv::INTER_LINEAR);
    cv::transpose(resizedBand, transposedBand);
    cv::flip(transposedBand, flippedBand, 1);
    if (type <= 0) {
        return flippedBand;
    }

    cv::copyMakeBorder(flippedBand, borderedPanorama, type == 1 ? 0 : borderRows, borderRows, 0, 0, cv::BORDER_CONSTANT,
                       cv::Scalar());
    return borderedPanorama;
}
