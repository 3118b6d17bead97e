/*
 * Tests fisheyeUnwrap, which resamples a fisheye frame through polar tables into a band and then
 * into a sphere or cylinder panorama, along with the module-level cache of those tables. The
 * helpers call the unwrap with a small parameter set and detect a rebuild by whether the table
 * data pointer returned by fisheyeMapX changes. The size and pixel cases check output shapes, band
 * placement and hand-worked values. The cache cases check when a call reuses its tables or buffer,
 * and that a reused call matches a fresh build and an open-coded remap, resize, transpose and
 * flip. Tests share the module's state, so most of them first force a known state with a 64 x 48
 * type 0 call.
 */
#include "fisheye/FisheyeHelper.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Projection codes for fisheyeUnwrap's type argument; 0 and below return the band without a
// panorama around it.
constexpr int kSphere = 1;
constexpr int kCylinder = 2;
// A NaN offset is used to check that a key containing it never yields a reuse.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Defaults give a sphere with no rounding, no trim, shrink 1 and a centred circle; UnwrapParams{n}
// sets only the type and leaves the rest at these defaults.
struct UnwrapParams {
    int type = kSphere;
    bool roundSize = false;
    int radiusTrim = 0;
    float radialShrink = 1.0f;
    CvPoint2D32f centerOffset = {0.0f, 0.0f};
};

cv::Mat unwrap(const cv::Mat& frame, const UnwrapParams& p) {
    return fisheyeUnwrap(frame, p.type, p.roundSize, p.radiusTrim, p.radialShrink, p.centerOffset);
}

// built is true when the call made new tables rather than reusing the cached ones.
struct Observed {
    cv::Mat result;
    bool built;
};

// A build allocates its tables while the module still holds the old ones, so
// a changed table address means the call built.
Observed unwrapObserved(const cv::Mat& frame, const UnwrapParams& p) {
    const uchar* tablesBefore = fisheyeMapX().data;
    cv::Mat result = unwrap(frame, p);
    return {result, fisheyeMapX().data != tablesBefore};
}

// The same seed always fills the same pixels, so frames with different seeds differ and can show
// whether a shared buffer was overwritten.
cv::Mat noiseFrame(int width, int height, int type = CV_8UC3, uint64 seed = 1) {
    cv::Mat frame(height, width, type);
    cv::RNG rng(seed);
    rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
    return frame;
}

// The result of a build for this frame, whatever the module held before.
cv::Mat freshBuild(const cv::Mat& frame, const UnwrapParams& p) {
    // A type 0 call on a 64 x 48 frame leaves tables of a different size in the cache, so the next
    // call cannot reuse them and must build.
    unwrap(noiseFrame(64, 48), UnwrapParams{0});
    const Observed built = unwrapObserved(frame, p);
    EXPECT_TRUE(built.built) << "the reference call must build";
    // Cloned because later hits write into the same result buffer.
    return built.result.clone();
}

::testing::AssertionResult samePixels(const cv::Mat& actual, const cv::Mat& expected) {
    if (actual.size() != expected.size() || actual.type() != expected.type()) {
        return ::testing::AssertionFailure() << "size/type " << actual.size() << "/" << actual.type() << ", expected "
                                             << expected.size() << "/" << expected.type();
    }
    // NORM_INF is the largest absolute difference over all elements and channels, so any nonzero
    // value means at least one pixel differs.
    const double difference = cv::norm(actual, expected, cv::NORM_INF);
    if (difference != 0) {
        return ::testing::AssertionFailure() << "largest difference " << difference;
    }
    return ::testing::AssertionSuccess();
}

bool rowHasPixels(const cv::Mat& image, int row) {
    // reshape(1) spreads the channels across columns, because countNonZero accepts only
    // single-channel input.
    return cv::countNonZero(image.row(row).reshape(1)) > 0;
}

// Rows [first, first + count) carry the band (each has a lit pixel); every other row is black.
::testing::AssertionResult bandOccupies(const cv::Mat& panorama, int first, int count) {
    // Every row is checked, and the first row whose lit state disagrees with the expected band is
    // reported.
    for (int row = 0; row < panorama.rows; ++row) {
        const bool inBand = row >= first && row < first + count;
        if (rowHasPixels(panorama, row) != inBand) {
            return ::testing::AssertionFailure() << "row " << row << (inBand ? " is black" : " is not black")
                                                 << ", band expected in rows " << first << ".." << first + count - 1;
        }
    }
    return ::testing::AssertionSuccess();
}

// The radius the tables were built with: row 0 looks along +x, its last column at radius R.
double tableRadius(int frameCols) {
    const cv::Mat mapx = fisheyeMapX();
    // frameCols / 2 is integer division, matching the zero-offset centre; for 1920 columns and R =
    // 540 the entry is 1500 and the result is 540.
    return mapx.at<float>(0, mapx.cols - 1) - frameCols / 2;
}

TEST(FisheyeUnwrapTest, SizesOfTheListedFramesForBothProjections) {
    struct Case {
        int width;
        int height;
        bool roundSize;
        int polarRows;
        int polarCols;
        int radius;
        int sphereBand;
        cv::Size sphereOut;
        int cylinderBand;
        cv::Size cylinderOut;
    };
    const Case cases[] = {
        {1920, 1080, false, 1080, 960, 540, 330, {1080, 540}, 270, {1080, 810}},
        {3840, 2160, false, 2160, 1920, 1080, 660, {2160, 1080}, 540, {2160, 1620}},
        {2880, 2880, false, 2880, 1440, 1440, 880, {2880, 1440}, 720, {2880, 2160}},
        {1081, 1001, false, 1001, 540, 500, 305, {1001, 500}, 250, {1001, 750}},
        {1920, 1080, true, 1080, 960, 540, 312, {1024, 512}, 256, {1024, 768}},
        {3840, 2160, true, 2160, 1920, 1080, 625, {2048, 1024}, 512, {2048, 1536}},
        {1081, 1001, true, 1001, 540, 500, 156, {512, 256}, 128, {512, 384}},
    };
    for (const Case& c : cases) {
        // A white frame lights every sample inside the circle, so band rows show lit pixels and
        // padding rows stay black.
        const cv::Mat frame(c.height, c.width, CV_8UC3, cv::Scalar(255, 255, 255));
        for (const int type : {kSphere, kCylinder}) {
            std::ostringstream name;
            name << c.width << "x" << c.height << " roundSize=" << c.roundSize
                 << (type == kSphere ? " sphere" : " cylinder");
            SCOPED_TRACE(name.str());
            UnwrapParams params;
            params.type = type;
            params.roundSize = c.roundSize;
            const cv::Mat panorama = unwrap(frame, params);

            // The polar tables have frame height rows and width / (1 + shrink) columns; with
            // shrink 1 a 1920 x 1080 frame gives 960 x 1080.
            EXPECT_EQ(fisheyeMapX().size(), cv::Size(c.polarCols, c.polarRows));
            // The radius is half the shorter side, 1080 / 2 = 540, with or without roundSize.
            EXPECT_EQ(tableRadius(c.width), c.radius);
            EXPECT_EQ(panorama.type(), frame.type());
            if (type == kSphere) {
                EXPECT_EQ(panorama.size(), c.sphereOut);
                // The sphere band sits at the top: 1080 * 0.6111... * 0.5 truncates to 330 rows,
                // and rows 330..539 are black.
                EXPECT_TRUE(bandOccupies(panorama, 0, c.sphereBand));
            } else {
                EXPECT_EQ(panorama.size(), c.cylinderOut);
                // The cylinder band starts after width / 4 black rows, for example 1080 / 4 = 270,
                // and has 270 rows plus 270 below, giving 810.
                EXPECT_TRUE(bandOccupies(panorama, c.cylinderOut.width / 4, c.cylinderBand));
            }
        }
    }
}

// 8 x 4 frame of value 16x + 20y: H = 4 quarter turns, W = 4, R = 2, centre
// (4, 2), radii 0.5, 1, 1.5, 2 (beyond row 3 lies black). S = 4, d = 1: the
// band column is the mean of polar columns 1 and 2, rows run angle 0, 90, 180,
// 270 degrees and the mirror puts angle 0 last:
//   0:   (5, 2) 120,  (5.5, 2)  128  -> 124
//   90:  (4, 3) 124,  (4, 3.5)   62  ->  93
//   180: (3, 2)  88,  (2.5, 2)   80  ->  84
//   270: (4, 1)  84,  (4, 0.5)   74  ->  79
TEST(FisheyeUnwrapTest, TinyFrameWorkedByHand) {
    // A linear ramp lets the bilinear samples in the comment above be worked out exactly.
    cv::Mat frame(4, 8, CV_8UC1);
    for (int y = 0; y < frame.rows; ++y) {
        for (int x = 0; x < frame.cols; ++x) {
            frame.at<uchar>(y, x) = static_cast<uchar>(16 * x + 20 * y);
        }
    }

    struct Case {
        int type;
        int rows;
        std::vector<uchar> pixels;
    };
    const Case cases[] = {
        {0, 1, {79, 84, 93, 124}},
        {kSphere, 2, {79, 84, 93, 124, 0, 0, 0, 0}},
        {kCylinder, 3, {0, 0, 0, 0, 79, 84, 93, 124, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        UnwrapParams params;
        params.type = c.type;
        // The vector's bytes are wrapped without copying and then cloned so the expected Mat owns
        // its data.
        const cv::Mat expected = cv::Mat(c.rows, 4, CV_8UC1, const_cast<uchar*>(c.pixels.data())).clone();
        // Type 0 gives the one-row band, the sphere adds one black row below it for side / 2 = 2,
        // and the cylinder adds 4 / 4 = 1 row above and below.
        const cv::Mat panorama = unwrap(frame, params);
        EXPECT_TRUE(samePixels(panorama, expected)) << "\n" << panorama;
    }
}

TEST(FisheyeUnwrapTest, RoundedWorkingSizeStaysWithin512And4096) {
    struct Case {
        int shorterSide;
        int workingSize;
    };
    // These cases fit rounding down to a multiple of 512 and clamping to 512..4096: 4095 gives
    // 3584, and 300 and 1023 both give 512.
    const Case cases[] = {{300, 512}, {1023, 512}, {4095, 3584}, {4096, 4096}, {4608, 4096}};
    for (const Case& c : cases) {
        SCOPED_TRACE("shorter side " + std::to_string(c.shorterSide));
        // One channel keeps the large frames light; the result keeps the frame's type.
        const cv::Mat frame(c.shorterSide, c.shorterSide + 8, CV_8UC1, cv::Scalar(255));
        UnwrapParams params;
        params.roundSize = true;
        const cv::Mat panorama = unwrap(frame, params);
        EXPECT_EQ(panorama.size(), cv::Size(c.workingSize, c.workingSize / 2));
        EXPECT_EQ(panorama.type(), CV_8UC1);
        // The radius still comes from the frame's shorter side, not from the rounded working size.
        EXPECT_EQ(tableRadius(frame.cols), c.shorterSide / 2) << "rounding changes the output size only";
    }
}

TEST(FisheyeUnwrapTest, PolarColumnsAreCountedInSinglePrecision) {
    // 11 / (1 + 0.1f) is 10 in floats and 9.99... in doubles.
    UnwrapParams params;
    params.radialShrink = 0.1f;
    unwrap(noiseFrame(11, 8), params);
    // Checked through the table width: 10 columns, not 9 as double division would give after
    // truncation.
    EXPECT_EQ(fisheyeMapX().size(), cv::Size(10, 8));
}

TEST(FisheyeUnwrapTest, RadiusTrimShortensTheRadiusAndKeepsTheSize) {
    cv::Mat frame = noiseFrame(1920, 1080);
    const cv::Vec3b centrePixel(12, 34, 56);
    // The pixel at the zero-offset centre, row 540 and column 960, is marked so that an R = 0
    // sampling can be recognised.
    frame.at<cv::Vec3b>(540, 960) = centrePixel;

    UnwrapParams trimmed;
    trimmed.radiusTrim = 40;
    EXPECT_EQ(unwrap(frame, trimmed).size(), cv::Size(1080, 540));
    // 540 - 40 = 500; the output keeps its 1080 x 540 size.
    EXPECT_EQ(tableRadius(frame.cols), 500);

    // A trim of the whole radius leaves R = 0: every sample is the centre pixel.
    trimmed.radiusTrim = 540;
    const cv::Mat panorama = unwrap(frame, trimmed);
    EXPECT_EQ(tableRadius(frame.cols), 0);
    ASSERT_EQ(panorama.size(), cv::Size(1080, 540));
    // The 330 band rows all repeat the centre pixel, and bandOccupies confirms the remaining rows
    // are black.
    EXPECT_TRUE(samePixels(panorama.rowRange(0, 330), cv::Mat(330, 1080, CV_8UC3, cv::Scalar(centrePixel))));
    EXPECT_TRUE(bandOccupies(panorama, 0, 330));
}

TEST(FisheyeUnwrapTest, TypeZeroAndBelowReturnTheBandAlone) {
    const cv::Mat frame(1080, 1920, CV_8UC3, cv::Scalar(255, 255, 255));
    for (const int type : {0, -3}) {
        SCOPED_TRACE("type " + std::to_string(type));
        UnwrapParams params;
        params.type = type;
        const cv::Mat band = unwrap(frame, params);
        // The band alone uses the side / 4 height, 1080 / 4 = 270, and not the taller sphere band.
        EXPECT_EQ(band.size(), cv::Size(1080, 270));
        EXPECT_TRUE(bandOccupies(band, 0, 270));
    }
}

TEST(FisheyeCacheTest, SecondCallReusesTheTablesAndMatchesAFreshBuild) {
    const cv::Mat first = noiseFrame(400, 300, CV_8UC3, 1);
    const cv::Mat second = noiseFrame(400, 300, CV_8UC3, 2);
    const UnwrapParams params;

    unwrap(noiseFrame(64, 48), UnwrapParams{0});
    // The first noise frame builds after the reset, and the second, with the same parameters and
    // size, must reuse the tables.
    EXPECT_TRUE(unwrapObserved(first, params).built);
    const Observed hit = unwrapObserved(second, params);
    EXPECT_FALSE(hit.built);
    // Cloned before freshBuild, whose calls would otherwise write into the shared buffer.
    const cv::Mat hitPixels = hit.result.clone();

    EXPECT_TRUE(samePixels(hitPixels, freshBuild(second, params)));
}

// The unwrap's steps written plainly, through the float tables of the last build.
cv::Mat plainSteps(const cv::Mat& frame, const UnwrapParams& p, cv::Size band) {
    const cv::Mat mapx = fisheyeMapX();
    cv::Mat polar(mapx.size(), frame.type());
    // The tables are read back from the module, so this reproduces exactly what the last build
    // used; outside pixels are black through BORDER_CONSTANT.
    cv::remap(frame, polar, mapx, fisheyeMapY(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
    cv::Mat resized;
    // cv::Size is width by height, so the polar image becomes band.width rows of angle by
    // band.height columns of radius.
    cv::resize(polar, resized, cv::Size(band.height, band.width), 0, 0, cv::INTER_LINEAR);
    cv::Mat transposed;
    cv::transpose(resized, transposed);
    cv::Mat flipped;
    // Flip code 1 mirrors columns, putting angle 0 at the right end of the band.
    cv::flip(transposed, flipped, 1);
    if (p.type <= 0) {
        return flipped;
    }
    const int side = band.width;
    const int top = p.type == kCylinder ? side / 4 : 0;
    // The sphere pads only below, up to side / 2; for side 1080 that is 540 - 330 = 210 rows.
    const int bottom = p.type == kCylinder ? side / 4 : side / 2 - band.height;
    cv::Mat panorama;
    cv::copyMakeBorder(flipped, panorama, top, bottom, 0, 0, cv::BORDER_CONSTANT, cv::Scalar());
    return panorama;
}

// A hit reuses the tables and matrices of the build, and for landscape RGB
// frames samples only the polar columns the band blends; its pixels must be
// those of the plain steps through the float tables.
TEST(FisheyeCacheTest, HitsGiveThePixelsOfThePlainSteps) {
    struct Case {
        const char* name;
        cv::Size size;
        int elementType;
        UnwrapParams params;
    };
    // Builds a parameter set from type, offset, trim and optional shrink, leaving roundSize false.
    auto with = [](int type, float offsetX, float offsetY, int trim, float shrink = 1.0f) {
        UnwrapParams p;
        p.type = type;
        p.centerOffset = {offsetX, offsetY};
        p.radiusTrim = trim;
        p.radialShrink = shrink;
        return p;
    };
    const Case cases[] = {
        {"sphere 640x360", {640, 360}, CV_8UC3, with(kSphere, 0, 0, 0)},
        {"cylinder 640x360", {640, 360}, CV_8UC3, with(kCylinder, 0, 0, 0)},
        {"band alone 640x360", {640, 360}, CV_8UC3, with(0, 0, 0, 0)},
        {"sphere, odd size, fractional centre", {401, 299}, CV_8UC3, with(kSphere, 0.37f, -1.61f, 0)},
        {"cylinder, odd size, circle past the edges", {401, 299}, CV_8UC3, with(kCylinder, 20.25f, 7.5f, -30)},
        {"sphere portrait", {300, 420}, CV_8UC3, with(kSphere, 0, 0, 5)},
        {"cylinder one channel", {320, 240}, CV_8UC1, with(kCylinder, 0.5f, 0.5f, 0)},
        {"sphere four channels", {320, 240}, CV_8UC4, with(kSphere, 0, 0, 0)},
        // Video sizes: the band blends columns 2.9 (sphere) and 3.6 (cylinder) apart.
        {"sphere 1920x1080", {1920, 1080}, CV_8UC3, with(kSphere, 0, 0, 0)},
        {"cylinder 1920x1080", {1920, 1080}, CV_8UC3, with(kCylinder, 0, 0, 0)},
        {"sphere 3840x2160", {3840, 2160}, CV_8UC3, with(kSphere, 0, 0, 0)},
        // More band rows than polar columns: the blend widens, with edge columns past both ends.
        {"sphere, polar image narrower than the band", {640, 360}, CV_8UC3, with(kSphere, 0, 0, 0, 9.0f)},
        {"cylinder, no shrink", {641, 361}, CV_8UC3, with(kCylinder, 0, 0, 0, 0.0f)},
        {"band alone, fractional shrink", {500, 281}, CV_8UC3, with(0, 1.5f, 0, 3, 0.37f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat first = noiseFrame(c.size.width, c.size.height, c.elementType, 5);
        const cv::Mat second = noiseFrame(c.size.width, c.size.height, c.elementType, 6);
        // Each case starts from the reset state, so the call on first builds and the call on
        // second can only be a reuse.
        unwrap(noiseFrame(64, 48), UnwrapParams{0});
        const cv::Mat built = unwrap(first, c.params);
        const int side = std::min(c.size.width, c.size.height);
        // Same band heights as the size test: the sphere gets side * 0.6111... * 0.5 truncated,
        // every other type gets side / 4.
        const int bandHeight = c.params.type == kSphere ? static_cast<int>(side * 0.6111111111111112 * 0.5) : side / 4;
        const cv::Size band(side, bandHeight);
        EXPECT_TRUE(samePixels(built, plainSteps(first, c.params, band))) << "build";
        const Observed hit = unwrapObserved(second, c.params);
        // Fatal, because the pixel check below is only meaningful for the reuse path.
        ASSERT_FALSE(hit.built);
        EXPECT_TRUE(samePixels(hit.result, plainSteps(second, c.params, band))) << "hit";
    }
}

// The key leaves out the element type: a gray frame between two RGB ones takes
// the plain steps, and the RGB frame after it must still get its own pixels.
TEST(FisheyeCacheTest, AFrameOfAnotherElementTypeBetweenHitsLeavesTheNextOneRight) {
    for (const int type : {kSphere, kCylinder, 0}) {
        SCOPED_TRACE(type);
        UnwrapParams params;
        params.type = type;
        const cv::Mat rgb = noiseFrame(400, 300, CV_8UC3, 8);
        const cv::Mat gray = noiseFrame(400, 300, CV_8UC1, 9);
        // The frames are 400 x 300, so the side is 300 and the band has 91 rows for the sphere or
        // 75 otherwise.
        const cv::Size band(300, type == kSphere ? static_cast<int>(300 * 0.6111111111111112 * 0.5) : 300 / 4);
        unwrap(noiseFrame(64, 48), UnwrapParams{0});
        // Builds with the RGB frame, so the gray call and the second RGB call that follow are both
        // reuses.
        unwrap(rgb, params);
        const Observed grayHit = unwrapObserved(gray, params);
        ASSERT_FALSE(grayHit.built);
        EXPECT_TRUE(samePixels(grayHit.result, plainSteps(gray, params, band)));
        const Observed rgbHit = unwrapObserved(rgb, params);
        ASSERT_FALSE(rgbHit.built);
        EXPECT_TRUE(samePixels(rgbHit.result, plainSteps(rgb, params, band)));
    }
}

// The panorama's black rows come back even when the caller drew on the last result.
TEST(FisheyeCacheTest, AHitRepaintsTheBlackRows) {
    const cv::Mat frame = noiseFrame(400, 300, CV_8UC3, 7);
    for (const int type : {kSphere, kCylinder}) {
        SCOPED_TRACE(type == kSphere ? "sphere" : "cylinder");
        UnwrapParams params;
        params.type = type;
        // Cloned so the expected pixels stay independent of the shared buffer that the next line
        // paints over.
        const cv::Mat expected = unwrap(frame, params).clone();
        unwrap(frame, params).setTo(cv::Scalar::all(200));
        EXPECT_TRUE(samePixels(unwrap(frame, params), expected));
    }
}

TEST(FisheyeCacheTest, HitsShareOneBufferThatTheNextHitOverwrites) {
    const cv::Mat first = noiseFrame(400, 300, CV_8UC3, 3);
    const cv::Mat second = noiseFrame(400, 300, CV_8UC3, 4);
    for (const int type : {kSphere, kCylinder}) {
        SCOPED_TRACE(type == kSphere ? "sphere" : "cylinder");
        UnwrapParams params;
        params.type = type;
        // Makes sure the tables for these parameters exist, so that both observed calls are
        // reuses.
        unwrap(first, params);
        const Observed a = unwrapObserved(first, params);
        const cv::Mat aPixels = a.result.clone();
        const Observed b = unwrapObserved(second, params);
        ASSERT_FALSE(a.built);
        ASSERT_FALSE(b.built);
        // Both reuses return the same data pointer, and once b is written, a shows b's pixels and
        // no longer its own.
        EXPECT_EQ(a.result.data, b.result.data);
        EXPECT_TRUE(samePixels(a.result, b.result));
        // The frames use seeds 3 and 4, so a's saved pixels must differ from what the buffer now
        // holds.
        EXPECT_FALSE(samePixels(a.result, aPixels)) << "the earlier result must have been overwritten";
    }
}

TEST(FisheyeCacheTest, AResultOutlivesTheRebuildThatReplacesItsBuffer) {
    const cv::Mat frame = noiseFrame(400, 300);
    const cv::Mat sphere = unwrap(frame, UnwrapParams{kSphere});
    const cv::Mat spherePixels = sphere.clone();
    const Observed cylinder = unwrapObserved(frame, UnwrapParams{kCylinder});
    EXPECT_TRUE(cylinder.built);
    // The rebuild returns a new buffer, and the sphere Mat must still show its own pixels after
    // it.
    EXPECT_NE(cylinder.result.data, sphere.data);
    EXPECT_TRUE(samePixels(sphere, spherePixels));
}

TEST(FisheyeCacheTest, EveryParameterThatShapesTheTablesRebuilds) {
    struct Case {
        const char* name;
        cv::Size baseSize;
        UnwrapParams base;
        cv::Size changedSize;
        UnwrapParams changed;
        bool builds;
    };
    auto with = [](auto change) {
        UnwrapParams p;
        change(p);
        return p;
    };
    const cv::Size landscape(400, 300);
    const Case cases[] = {
        {"nothing changed", landscape, {}, landscape, {}, false},
        {"type 1 to 2",
         landscape,
         {},
         landscape,
         with([](UnwrapParams& p) {
             p.type = kCylinder;
         }),
         true},
        {"roundSize",
         landscape,
         {},
         landscape,
         with([](UnwrapParams& p) {
             p.roundSize = true;
         }),
         true},
        {"radiusTrim",
         landscape,
         {},
         landscape,
         with([](UnwrapParams& p) {
             p.radiusTrim = 10;
         }),
         true},
        {"whole shrink 1 to 2",
         landscape,
         {},
         landscape,
         with([](UnwrapParams& p) {
             p.radialShrink = 2.0f;
         }),
         true},
        {"fractional shrink 1 to 1.5",
         landscape,
         {},
         landscape,
         with([](UnwrapParams& p) {
             p.radialShrink = 1.5f;
         }),
         true},
        {"offset x",
         landscape,
         {},
         landscape,
         with([](UnwrapParams& p) {
             p.centerOffset.x = 0.5f;
         }),
         true},
        {"offset y",
         landscape,
         {},
         landscape,
         with([](UnwrapParams& p) {
             p.centerOffset.y = -0.25f;
         }),
         true},
        {"NaN offset x, every call", landscape, with([](UnwrapParams& p) {
             // Both calls carry the same NaN offset and the case still expects a build, since NaN
             // compares unequal even to itself.
             p.centerOffset.x = kNaN;
         }),
         landscape, with([](UnwrapParams& p) {
             p.centerOffset.x = kNaN;
         }),
         true},
        {"NaN offset y, every call", landscape, with([](UnwrapParams& p) {
             p.centerOffset.y = kNaN;
         }),
         landscape, with([](UnwrapParams& p) {
             p.centerOffset.y = kNaN;
         }),
         true},
        {"longer side only, same shorter side", landscape, {}, {440, 300}, {}, true},
        {"rows only, same shorter side", {300, 400}, {}, {300, 440}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The base call fixes the cache state; the changed frame uses another seed and, where
        // listed, another size or parameters.
        unwrap(noiseFrame(c.baseSize.width, c.baseSize.height), c.base);
        const cv::Mat changedFrame = noiseFrame(c.changedSize.width, c.changedSize.height, CV_8UC3, 5);
        const Observed second = unwrapObserved(changedFrame, c.changed);
        EXPECT_EQ(second.built, c.builds);
        const int expectedCols =
            static_cast<int>(static_cast<float>(c.changedSize.width) / (1.0f + c.changed.radialShrink));
        EXPECT_EQ(fisheyeMapX().size(), cv::Size(expectedCols, c.changedSize.height));
    }
}

TEST(FisheyeCacheTest, AFailedBuildLeavesTheNextCallToBuild) {
    const cv::Mat frame = noiseFrame(400, 300);
    unwrap(frame, UnwrapParams{});
    UnwrapParams shifted;
    // The shifted offset keeps the unsupported call from matching the cached key, so it has to
    // build.
    shifted.centerOffset.x = 3.0f;
    // cv::remap has no bilinear path for 32-bit integers: the build throws in its last step.
    const cv::Mat unsupported(300, 400, CV_32SC3, cv::Scalar(1, 2, 3));
    EXPECT_THROW(unwrap(unsupported, shifted), cv::Exception);

    // Same parameters as the failed call, and it still builds, so nothing from the thrown build is
    // treated as cached.
    const Observed next = unwrapObserved(frame, shifted);
    EXPECT_TRUE(next.built);
    EXPECT_TRUE(samePixels(next.result, freshBuild(frame, shifted)));
}

TEST(FisheyeCacheTest, TablesBuiltOutsideTheUnwrapAreNotReusedByIt) {
    const cv::Mat frame = noiseFrame(400, 300);
    const UnwrapParams params;
    unwrap(frame, params);
    const cv::Mat before = unwrap(frame, params).clone();

    // Tables of the very size the unwrap uses, but for another centre and radius.
    cv::Mat polar(300, 200, CV_8UC3);
    CvMat frameHeader = cvMat(frame);
    CvMat polarHeader = cvMat(polar);
    // After this call the unwrap must rebuild and still reproduce the pixels it gave before.
    fisheyeLinear(&frameHeader, &polarHeader, {10, 10}, 5.0, 9);

    const Observed after = unwrapObserved(frame, params);
    EXPECT_TRUE(after.built);
    EXPECT_TRUE(samePixels(after.result, before));
}

TEST(FisheyeCacheTest, InputsOutsideTheContractThrowAndLeaveTheCache) {
    const cv::Mat frame = noiseFrame(400, 300);
    const UnwrapParams valid;
    unwrap(frame, valid);

    // Dimensions for a three-dimensional Mat, which the unwrap refuses.
    const int threeDims[] = {4, 5, 6};
    struct Case {
        const char* name;
        cv::Mat frame;
        UnwrapParams params;
        const char* messagePart;
    };
    auto shrink = [](float value) {
        UnwrapParams p;
        p.radialShrink = value;
        return p;
    };
    const Case cases[] = {
        {"empty frame", cv::Mat(), {}, "the frame is empty"},
        {"zero-column frame", cv::Mat(300, 0, CV_8UC3), {}, "the frame is empty"},
        {"three-dimensional frame", cv::Mat(3, threeDims, CV_8UC3), {}, "two-dimensional"},
        {"frame too wide for cv::remap", cv::Mat(1, 32767, CV_8UC3), {}, "fewer than 32767 pixels a side"},
        {"frame too small for a band", cv::Mat(3, 40, CV_8UC3), {}, "the band without rows"},
        {"type 3", frame, UnwrapParams{3}, "type must be"},
        {"shrink -1", frame, shrink(-1.0f), "radialShrink must be a number above -1"},
        {"shrink -2", frame, shrink(-2.0f), "radialShrink must be a number above -1"},
        {"shrink NaN", frame, shrink(kNaN), "radialShrink must be a number above -1"},
        {"shrink leaving no column", frame, shrink(1000.0f), "without a column"},
        {"shrink near -1, too many columns", frame, shrink(-0.999f), "more columns than cv::remap handles"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            unwrap(c.frame, c.params);
            // Reached only when the call returns, which counts as a failure for every case listed
            // here.
            ADD_FAILURE() << "no error";
        } catch (const cv::Exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.messagePart), std::string::npos) << e.what();
        }
        // Checked after each refused call: the valid frame must still reuse the tables built
        // before the loop.
        EXPECT_FALSE(unwrapObserved(frame, valid).built) << "a refused call must leave the cache as it was";
    }
}

}  // namespace
