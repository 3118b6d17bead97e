#include "fisheye/BilinearSampler.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/GuardPage.h"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr int kTableWidth = 37;  // four groups of eight and a tail of five
constexpr uchar kGuard = 0xA5;

cv::Mat reference(const cv::Mat& src, const cv::Mat& mapX, const cv::Mat& mapY) {
    cv::Mat out;
    cv::remap(src, out, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
    return out;
}

// The first sample whose bytes differ, with the position it was taken at.
::testing::AssertionResult sameBytes(const cv::Mat& actual, const cv::Mat& expected, const cv::Mat& mapX,
                                     const cv::Mat& mapY) {
    if (actual.size() != expected.size() || actual.type() != expected.type()) {
        return ::testing::AssertionFailure() << "size/type " << actual.size() << "/" << actual.type() << ", expected "
                                             << expected.size() << "/" << expected.type();
    }
    for (int row = 0; row < actual.rows; ++row) {
        for (int col = 0; col < actual.cols; ++col) {
            const cv::Vec3b got = actual.at<cv::Vec3b>(row, col);
            const cv::Vec3b want = expected.at<cv::Vec3b>(row, col);
            if (got != want) {
                return ::testing::AssertionFailure()
                       << "sample (" << row << ", " << col << ") at x=" << mapX.at<float>(row, col)
                       << " y=" << mapY.at<float>(row, col) << ": " << got << ", cv::remap " << want;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Positions in rows of kTableWidth, the last row filled up with the first positions.
void toTables(const std::vector<cv::Point2f>& positions, cv::Mat& mapX, cv::Mat& mapY) {
    const int rows = static_cast<int>((positions.size() + kTableWidth - 1) / kTableWidth);
    mapX.create(rows, kTableWidth, CV_32FC1);
    mapY.create(rows, kTableWidth, CV_32FC1);
    for (int index = 0; index < rows * kTableWidth; ++index) {
        const cv::Point2f& p = positions[static_cast<size_t>(index) % positions.size()];
        mapX.at<float>(index / kTableWidth, index % kTableWidth) = p.x;
        mapY.at<float>(index / kTableWidth, index % kTableWidth) = p.y;
    }
}

// Every one of the 1024 fractional positions on a cell drawn from
// [lowX, highX] x [lowY, highY].
void addEveryFraction(std::vector<cv::Point2f>& positions, cv::RNG& rng, int lowX, int highX, int lowY, int highY) {
    for (int fy = 0; fy < 32; ++fy) {
        for (int fx = 0; fx < 32; ++fx) {
            const int x = rng.uniform(lowX, highX + 1);
            const int y = rng.uniform(lowY, highY + 1);
            positions.emplace_back(static_cast<float>(x) + fx / 32.0f, static_cast<float>(y) + fy / 32.0f);
        }
    }
}

// Values that test the conversion to fixed point: halfway cases (x * 32 ends
// in .5, rounded to even), the limits of int and short, non-numbers.
std::vector<float> oddCoordinates(int size) {
    const float last = static_cast<float>(size - 1);
    return {-0.0f,
            1.0f / 64,
            3.0f / 64,
            -1.0f / 64,
            -3.0f / 64,
            last + 1.0f / 64,
            last + 31.0f / 64,
            last + 63.0f / 64,
            -1.0f + 1.0f / 64,
            -31.0f / 32,
            -1.0f,
            -1.5f,
            static_cast<float>(size),
            static_cast<float>(size) + 0.5f,
            1e-45f,
            1024.25f,
            32767.0f,
            32768.5f,
            -32768.0f,
            -32769.0f,
            67108860.0f,  // 32 x is just below 2^31
            67108864.0f,  // 32 x is 2^31: out of int's range
            -67108864.0f,  // 32 x is exactly INT_MIN
            -67108872.0f,
            1e10f,
            -1e10f,
            std::numeric_limits<float>::max(),
            std::numeric_limits<float>::lowest(),
            kInf,
            -kInf,
            kNaN};
}

// Positions for a cols x rows image: every fraction inside with room for
// eight-byte loads, every fraction over and around the image, the last two
// rows and columns, the odd coordinates against ordinary ones, far outside.
void samplingTables(int cols, int rows, uint64 seed, cv::Mat& mapX, cv::Mat& mapY) {
    cv::RNG rng(seed);
    std::vector<cv::Point2f> positions;
    if (cols >= 3 && rows >= 2) {
        // Twice: a fraction in the table row's tail the first time lies in a
        // group of eight the second.
        addEveryFraction(positions, rng, 0, cols - 3, 0, rows - 2);
        addEveryFraction(positions, rng, 0, cols - 3, 0, rows - 2);
    }
    addEveryFraction(positions, rng, -2, cols + 1, -2, rows + 1);
    for (int i = 0; i < 512; ++i) {
        const float fx = static_cast<float>(rng.uniform(0, 32)) / 32;
        const float fy = static_cast<float>(rng.uniform(0, 32)) / 32;
        const int lastColumns = cols - 1 - rng.uniform(0, 3);
        const int lastRows = rows - 1 - rng.uniform(0, 3);
        positions.emplace_back(static_cast<float>(lastColumns) + fx, static_cast<float>(rng.uniform(-1, rows + 1)) + fy);
        positions.emplace_back(static_cast<float>(rng.uniform(-1, cols + 1)) + fx, static_cast<float>(lastRows) + fy);
        positions.emplace_back(rng.uniform(-1.0f, static_cast<float>(cols)), rng.uniform(-1.0f, static_cast<float>(rows)));
        positions.emplace_back(rng.uniform(-3e4f, 3e4f), rng.uniform(-3e4f, 3e4f));
    }
    const std::vector<float> oddX = oddCoordinates(cols);
    const std::vector<float> oddY = oddCoordinates(rows);
    const cv::Point2f middle(static_cast<float>(cols) / 3, static_cast<float>(rows) / 3);
    for (const float x : oddX) {
        for (const float y : oddY) {
            positions.emplace_back(x, y);
        }
        positions.emplace_back(x, middle.y);
        positions.emplace_back(middle.x, x);
        for (int i = 0; i < 7; ++i) {
            positions.push_back(middle);  // groups of eight with one odd lane
        }
    }
    toTables(positions, mapX, mapY);
}

cv::Mat sourceImage(int cols, int rows, bool extremes, uint64 seed) {
    cv::Mat image(rows, cols, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    if (extremes) {
        cv::threshold(image, image, 127, 255, cv::THRESH_BINARY);
    }
    return image;
}

// Samples into the middle of a wider guarded buffer through tables that are
// column ranges of wider ones, as the unwrap's tiles are; writes outside show.
cv::Mat sampleLikeATile(const cv::Mat& src, const cv::Mat& mapX, const cv::Mat& mapY, SamplerCode code,
                        bool& wroteOutside) {
    cv::Mat wideX(mapX.rows, mapX.cols + 9, CV_32FC1, cv::Scalar(kNaN));
    cv::Mat wideY(mapY.rows, mapY.cols + 9, CV_32FC1, cv::Scalar(kNaN));
    mapX.copyTo(wideX.colRange(4, 4 + mapX.cols));
    mapY.copyTo(wideY.colRange(4, 4 + mapY.cols));
    cv::Mat canvas(mapX.rows, mapX.cols + 9, CV_8UC3, cv::Scalar::all(kGuard));
    cv::Mat tile = canvas.colRange(4, 4 + mapX.cols);
    sampleBilinear(src, wideX.colRange(4, 4 + mapX.cols), wideY.colRange(4, 4 + mapY.cols), tile, code);
    const cv::Mat result = tile.clone();
    tile.setTo(cv::Scalar::all(kGuard));
    wroteOutside = cv::countNonZero(canvas.reshape(1) != kGuard) > 0;
    return result;
}

struct Code {
    SamplerCode code;
    const char* name;
};
const Code kCodes[] = {{SamplerCode::Fastest, "fastest"}, {SamplerCode::Portable, "portable"}};

TEST(BilinearSamplerTest, VectorCodeRunsWhereTheProcessorHasAvx2) {
#if defined(__GNUC__) && defined(__x86_64__)
    EXPECT_EQ(bilinearSamplerHasVectorCode(), static_cast<bool>(__builtin_cpu_supports("avx2")));
#else
    EXPECT_FALSE(bilinearSamplerHasVectorCode());
#endif
}

// Byte for byte cv::remap's result, through both codes, for images from one
// pixel up, odd widths, a region of a larger image, and positions that reach
// every branch of the arithmetic.
TEST(BilinearSamplerTest, GivesCvRemapsBytesForEveryPosition) {
    struct Case {
        const char* name;
        cv::Size size;
        bool extremes;
        cv::Rect region;  // empty: the whole image
    };
    const Case cases[] = {
        {"1x1", {1, 1}, false, {}},
        {"2x2", {2, 2}, false, {}},
        {"3x2, the least the vector code takes", {3, 2}, false, {}},
        {"2x3", {2, 3}, false, {}},
        {"7x5", {7, 5}, false, {}},
        {"31x17", {31, 17}, false, {}},
        {"64x48", {64, 48}, false, {}},
        {"64x48, pixels 0 and 255 only", {64, 48}, true, {}},
        {"641x479", {641, 479}, false, {}},
        {"37x29 region of 60x40", {60, 40}, false, {5, 3, 37, 29}},
        {"3x2 region at the end of 9x7", {9, 7}, false, {6, 5, 3, 2}},
    };
    uint64 seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat whole = sourceImage(c.size.width, c.size.height, c.extremes, ++seed);
        const cv::Mat src = c.region.empty() ? whole : whole(c.region);
        cv::Mat mapX;
        cv::Mat mapY;
        samplingTables(src.cols, src.rows, ++seed, mapX, mapY);
        const cv::Mat expected = reference(src, mapX, mapY);
        for (const Code& code : kCodes) {
            SCOPED_TRACE(code.name);
            bool wroteOutside = false;
            const cv::Mat actual = sampleLikeATile(src, mapX, mapY, code.code, wroteOutside);
            EXPECT_TRUE(sameBytes(actual, expected, mapX, mapY));
            EXPECT_FALSE(wroteOutside);
        }
    }
}

// The unwrap's own kind of positions: rays out from near the centre of a video
// frame, past its edges at the corners; through tables of them, and worked out
// on the way along each arc of one radius.
TEST(BilinearSamplerTest, GivesCvRemapsBytesForPolarPositions) {
    const cv::Mat src = sourceImage(1920, 1080, false, 40);
    const int rays = 301;  // an arc of 37 groups of eight and a tail of five
    const int radii = 250;
    const double cx = 960.0f + 0.25f;
    const double cy = 540.0f - 0.5f;
    std::vector<double> cosA(rays);
    std::vector<double> sinA(rays);
    std::vector<double> radius(radii);
    for (int ray = 0; ray < rays; ++ray) {
        cosA[ray] = std::cos(2 * CV_PI * ray / rays);
        sinA[ray] = std::sin(2 * CV_PI * ray / rays);
    }
    for (int k = 0; k < radii; ++k) {
        radius[k] = (k + 1) * 1100.0 / radii;
    }
    cv::Mat mapX(radii, rays, CV_32FC1);
    cv::Mat mapY(radii, rays, CV_32FC1);
    for (int k = 0; k < radii; ++k) {
        for (int ray = 0; ray < rays; ++ray) {
            mapX.at<float>(k, ray) = static_cast<float>(cosA[ray] * radius[k] + cx);
            mapY.at<float>(k, ray) = static_cast<float>(radius[k] * sinA[ray] + cy);
        }
    }
    const cv::Mat expected = reference(src, mapX, mapY);
    for (const Code& code : kCodes) {
        SCOPED_TRACE(code.name);
        cv::Mat throughTables;
        sampleBilinear(src, mapX, mapY, throughTables, code.code);
        EXPECT_TRUE(sameBytes(throughTables, expected, mapX, mapY)) << "tables";

        // Each arc in two pieces, the second from an odd ray on, as tiles take them.
        const BilinearSampler sampler(src, code.code);
        cv::Mat alongArcs(radii, rays, CV_8UC3, cv::Scalar::all(kGuard));
        constexpr int kSplit = 123;
        for (int k = 0; k < radii; ++k) {
            uchar* row = alongArcs.ptr<uchar>(k);
            sampler.sampleArc(cosA.data(), sinA.data(), radius[k], cx, cy, row, kSplit);
            sampler.sampleArc(cosA.data() + kSplit, sinA.data() + kSplit, radius[k], cx, cy, row + 3 * kSplit,
                              rays - kSplit);
        }
        EXPECT_TRUE(sameBytes(alongArcs, expected, mapX, mapY)) << "arcs";
    }
}

// An image whose last byte lies right before a page that cannot be read: a
// read beyond the image ends the process with SIGSEGV.
class ImageBeforeAGuardPage {
public:
    ImageBeforeAGuardPage(int cols, int rows)
        : bytes_(static_cast<size_t>(cols) * static_cast<size_t>(rows) * 3) {
        if (bytes_.data() != nullptr) {
            image_ = cv::Mat(rows, cols, CV_8UC3, bytes_.data());
        }
    }

    const cv::Mat& image() const { return image_; }

private:
    test_support::BytesBeforeAGuardPage bytes_;
    cv::Mat image_;  // empty when the pages could not be set up
};

// The vector code loads eight bytes from a sample's left pixel, two beyond its
// right one: the last cells it takes must leave room for that up to the
// image's last byte, in the last row too. Each group of eight samples lies on
// one of the last cells, so a bound one cell too far takes a whole group.
TEST(BilinearSamplerTest, TheLastCellsReadNothingBeyondTheImage) {
    if (!bilinearSamplerHasVectorCode()) {
        GTEST_SKIP() << "no AVX2 on this processor: the vector code does not run";
    }
    for (const cv::Size size : {cv::Size(3, 2), cv::Size(37, 5)}) {
        SCOPED_TRACE("image " + std::to_string(size.width) + "x" + std::to_string(size.height));
        const ImageBeforeAGuardPage guarded(size.width, size.height);
        ASSERT_FALSE(guarded.image().empty()) << "no image before a guard page";
        cv::Mat src = guarded.image();
        cv::RNG(60).fill(src, cv::RNG::UNIFORM, 0, 256);
        std::vector<float> x;
        std::vector<float> y;
        for (int row = size.height - 2; row < size.height; ++row) {
            for (int col = std::max(size.width - 3, 0); col < size.width; ++col) {
                for (int k = 0; k < 8; ++k) {
                    x.push_back(static_cast<float>(col) + static_cast<float>(4 * k) / 32);
                    y.push_back(static_cast<float>(row) + static_cast<float>(9 * k % 32) / 32);
                }
            }
        }
        const cv::Mat mapX(1, static_cast<int>(x.size()), CV_32FC1, x.data());
        const cv::Mat mapY(1, static_cast<int>(y.size()), CV_32FC1, y.data());
        cv::Mat sampled;
        sampleBilinear(src, mapX, mapY, sampled, SamplerCode::Fastest);
        EXPECT_TRUE(sameBytes(sampled, reference(src.clone(), mapX, mapY), mapX, mapY));
    }
}

TEST(BilinearSamplerTest, RefusesWhatItCannotSample) {
    const cv::Mat rgb = sourceImage(8, 6, false, 50);
    const cv::Mat map(4, 5, CV_32FC1, cv::Scalar(1.0f));
    struct Case {
        const char* name;
        cv::Mat src;
        cv::Mat mapX;
        cv::Mat mapY;
    };
    const Case cases[] = {
        {"gray source", cv::Mat(8, 6, CV_8UC1), map, map},
        {"four channels", cv::Mat(8, 6, CV_8UC4), map, map},
        {"16-bit RGB", cv::Mat(8, 6, CV_16UC3), map, map},
        {"empty source", cv::Mat(0, 0, CV_8UC3), map, map},
        {"fixed-point x table", rgb, cv::Mat(4, 5, CV_16SC2), map},
        {"double y table", rgb, map, cv::Mat(4, 5, CV_64FC1)},
        {"tables of two sizes", rgb, map, cv::Mat(5, 4, CV_32FC1)},
        {"source of 32767 columns", cv::Mat(1, 32767, CV_8UC3), map, map},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat dst;
        EXPECT_THROW(sampleBilinear(c.src, c.mapX, c.mapY, dst), cv::Exception);
    }
    cv::Mat inPlace = sourceImage(5, 4, false, 51);
    EXPECT_THROW(sampleBilinear(inPlace, map, map, inPlace), cv::Exception) << "destination on the source";
}

}  // namespace
