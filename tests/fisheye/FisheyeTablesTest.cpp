/*
 * Tests the table building and remapping of the module's C-header calls. fisheyeLinear fills the
 * shared fisheyeMapX and fisheyeMapY tables and remaps with them, fisheyeRemapCached reuses those
 * tables, and fisheyeLinearMat takes cv::Mat directly. The tables are shared across the process,
 * so each test builds its own before reading them, and several check that a failing call leaves
 * earlier tables in place.
 */
#include "fisheye/FisheyeHelper.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Bilinear sampling with samples outside the source set to 0; the border test sets it against 1.
constexpr int kBilinearConstantBorder = 9;
// Added to the flags, it builds the inverse tables, with radius along columns and angle along
// rows.
constexpr int kInverse = 16;

// Clones before returning, since the wrapped buffer belongs to the by-value vector, which ends
// with the call.
cv::Mat floats(int rows, int cols, std::vector<float> values) {
    return cv::Mat(rows, cols, CV_32FC1, values.data()).clone();
}

// Exact equality, element type and size included.
::testing::AssertionResult sameMat(const cv::Mat& actual, const cv::Mat& expected) {
    if (actual.size() != expected.size() || actual.type() != expected.type()) {
        return ::testing::AssertionFailure() << "size/type " << actual.size() << "/" << actual.type() << ", expected "
                                             << expected.size() << "/" << expected.type();
    }
    // NORM_INF of the difference is its largest absolute element, so 0 means every element
    // matches.
    if (cv::norm(actual, expected, cv::NORM_INF) != 0) {
        return ::testing::AssertionFailure() << "\n" << actual << "\nexpected\n" << expected;
    }
    return ::testing::AssertionSuccess();
}

// Runs fisheyeLinear on an all-zero source only to fill the shared tables; the remapped pixels are
// thrown away.
void buildTables(int rows, int cols, CvPoint2D32f center, double radius, int flags = kBilinearConstantBorder,
                 cv::Size sourceSize = {16, 16}) {
    cv::Mat src(sourceSize, CV_32FC1, cv::Scalar(0));
    cv::Mat dst(rows, cols, CV_32FC1);
    CvMat srcHeader = cvMat(src);
    CvMat dstHeader = cvMat(dst);
    fisheyeLinear(&srcHeader, &dstHeader, center, radius, flags);
}

TEST(FisheyeTablesTest, ForwardTablesSampleRaysOutFromTheCentre) {
    struct Case {
        const char* name;
        int rows;
        int cols;
        double radius;
        CvPoint2D32f center;
        std::vector<float> mapx;
        std::vector<float> mapy;
    };
    // Row i looks along i / rows of a turn, and column j at radius R (j + 1) / cols. In the first
    // case the rows face 0, 90, 180 and 270 degrees at radii 5 and 10 from (5, 5), so row 2 gives
    // x 0 and -5.
    const Case cases[] = {
        {"quarter turns, R 10", 4, 2, 10.0, {5, 5}, {10, 15, 5, 5, 0, -5, 5, 5}, {5, 5, 10, 15, 5, 5, 0, -5}},
        {"columns from R/W to R", 1, 4, 8.0, {0.5f, 2.25f}, {2.5f, 4.5f, 6.5f, 8.5f}, {2.25f, 2.25f, 2.25f, 2.25f}},
        {"R 0 samples the centre only",
         4,
         3,
         0.0,
         {3.5f, 1.5f},
         std::vector<float>(12, 3.5f),
         std::vector<float>(12, 1.5f)},
        {"negative R samples the opposite side",
         4,
         2,
         -10.0,
         {5, 5},
         {0, -5, 5, 5, 10, 15, 5, 5},
         {5, 5, 0, -5, 5, 5, 10, 15}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        buildTables(c.rows, c.cols, c.center, c.radius);
        EXPECT_TRUE(sameMat(fisheyeMapX(), floats(c.rows, c.cols, c.mapx)));
        EXPECT_TRUE(sameMat(fisheyeMapY(), floats(c.rows, c.cols, c.mapy)));
    }
}

TEST(FisheyeTablesTest, InverseTablesScaleRadiusByColumnsAndAngleByRows) {
    // Source 20 x 8 with R 4: pscale = 20 / 4 = 5, ascale = 8 / 2pi.
    buildTables(5, 7, {2, 3}, 4.0, kInverse | kBilinearConstantBorder, {20, 8});
    const cv::Mat mapx = fisheyeMapX();
    const cv::Mat mapy = fisheyeMapY();
    ASSERT_EQ(mapx.size(), cv::Size(7, 5));

    // The centre's row: the magnitude plus one, times pscale; the centre itself gets pscale, not 0.
    const float expectedX[7] = {15, 10, 5, 10, 15, 20, 25};
    // With the centre at x 2, x 0 lies 2 away, giving (2 + 1) * 5 = 15, and x 2 gives (0 + 1) * 5
    // = 5.
    for (int x = 0; x < 7; ++x) {
        EXPECT_EQ(mapx.at<float>(3, x), expectedX[x]) << "x=" << x;
        // From x 2 rightwards the angle is 0; at x 0 and 1 it is half a turn, (8 / 2pi) * pi = 4.
        if (x >= 2) {
            EXPECT_EQ(mapy.at<float>(3, x), 0.0f) << "x=" << x;
        } else {
            EXPECT_NEAR(mapy.at<float>(3, x), 4.0f, 1e-5) << "half a turn, x=" << x;
        }
    }
    // The centre's column: three quarters of a turn above it, one quarter below (angles grow towards +y).
    EXPECT_EQ(mapx.at<float>(0, 2), 20.0f);
    EXPECT_NEAR(mapy.at<float>(0, 2), 6.0f, 1e-5);
    EXPECT_EQ(mapx.at<float>(4, 2), 10.0f);
    EXPECT_NEAR(mapy.at<float>(4, 2), 2.0f, 1e-5);
}

TEST(FisheyeTablesTest, BorderFlagDecidesWhatSamplesOutsideTheSourceGive) {
    struct Case {
        const char* name;
        int flags;
        uchar outside;
    };
    // Centre (4, 4) of an 8 x 8 source, radii 2, 4, 6, 8: column 0 inside, column 3 far outside.
    const Case cases[] = {{"constant border fills with 0", 9, 0}, {"transparent border keeps the pixel", 1, 7}};
    // Column 0 samples (6, 4), (4, 6), (2, 4) and (4, 2), all inside the source. Column 3 samples
    // 8 away from (4, 4), all outside, so the flags alone decide those pixels: 9 writes 0, and 1
    // leaves the 7 already there.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat src(8, 8, CV_8UC3, cv::Scalar(200, 200, 200));
        cv::Mat dst(4, 4, CV_8UC3, cv::Scalar(7, 7, 7));
        CvMat srcHeader = cvMat(src);
        CvMat dstHeader = cvMat(dst);
        fisheyeLinear(&srcHeader, &dstHeader, {4, 4}, 8.0, c.flags);
        for (int row = 0; row < 4; ++row) {
            EXPECT_EQ(dst.at<cv::Vec3b>(row, 0), cv::Vec3b(200, 200, 200)) << "row " << row;
            EXPECT_EQ(dst.at<cv::Vec3b>(row, 3), cv::Vec3b(c.outside, c.outside, c.outside)) << "row " << row;
        }
    }
}

TEST(FisheyeTablesTest, ModuleErrorsCarryCodeMessageFunctionFileAndLine) {
    cv::Mat src8u(8, 8, CV_8UC1, cv::Scalar(1));
    cv::Mat src8u3(8, 8, CV_8UC3, cv::Scalar(1));
    cv::Mat tableX(4, 5, CV_32FC1, cv::Scalar(1));
    cv::Mat tableY(4, 5, CV_32FC1, cv::Scalar(1));
    CvMat src = cvMat(src8u);
    CvMat src3 = cvMat(src8u3);
    CvMat mapx = cvMat(tableX);
    CvMat mapy = cvMat(tableY);

    struct Case {
        const char* name;
        std::function<void()> call;
        int code;
        std::string message;
        std::string function;
        int line;
    };
    // The first two cases fail the same check. The 5 x 4 destination against the 4 x 5 table has
    // the same pixel count, so the check compares rows and columns.
    const std::string sizeMessage = "src.type() == dst.type() && dst.size() == mapx.size()";
    const Case cases[] = {
        {"remap: destination of another type",
         [&] {
             cv::Mat dst(4, 5, CV_8UC3);
             CvMat d = cvMat(dst);
             fisheyeremap(&src, &d, &mapx, &mapy, 9, cvScalarAll(0));
         },
         -215, sizeMessage, "fisheyeremap", 24},
        {"remap: destination of another size than the x table",
         [&] {
             cv::Mat dst(5, 4, CV_8UC1);
             CvMat d = cvMat(dst);
             fisheyeremap(&src, &d, &mapx, &mapy, 9, cvScalarAll(0));
         },
         -215, sizeMessage, "fisheyeremap", 24},
        {"remap: destination header without pixels gets a buffer of its own",
         [&] {
             CvMat d = cvMat(4, 5, CV_8UC1, nullptr);
             fisheyeremap(&src, &d, &mapx, &mapy, 9, cvScalarAll(0));
         },
         -215, "dst0.data == dst.data", "fisheyeremap", 30},
        {"linear: source and destination of different types",
         [&] {
             cv::Mat dst(4, 5, CV_8UC1);
             CvMat d = cvMat(dst);
             // A three-channel source against a one-channel destination fails with its own code
             // and an empty message.
             fisheyeLinear(&src3, &d, {4, 4}, 4.0, 9);
         },
         -205, "", "fisheyeLinear", 46},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "no error";
        } catch (const cv::Exception& e) {
            EXPECT_EQ(e.code, c.code);
            EXPECT_EQ(e.err, c.message);
            EXPECT_EQ(e.func, c.function);
            // The file field holds the bare name, not a path.
            EXPECT_EQ(e.file, "FisheyeHelper");
            EXPECT_EQ(e.line, c.line);
        }
    }
}

TEST(FisheyeTablesTest, TablesSurviveTheUnmatchedFormatError) {
    cv::Mat src(16, 16, CV_8UC1);
    cv::randu(src, 0, 256);
    cv::Mat first(6, 5, CV_8UC1);
    CvMat srcHeader = cvMat(src);
    CvMat firstHeader = cvMat(first);
    // Keeps the buffer address and a copy of these 6 x 5 tables to compare against after the
    // failing call.
    fisheyeLinear(&srcHeader, &firstHeader, {8, 7.5f}, 6.0, 9);
    const uchar* tableData = fisheyeMapX().data;
    const cv::Mat tableX = fisheyeMapX().clone();
    const cv::Mat tableY = fisheyeMapY().clone();

    cv::Mat wrongType(6, 5, CV_8UC3);
    CvMat wrongHeader = cvMat(wrongType);
    EXPECT_THROW(fisheyeLinear(&srcHeader, &wrongHeader, {1, 1}, 2.0, 9), cv::Exception);

    EXPECT_EQ(fisheyeMapX().data, tableData);
    EXPECT_TRUE(sameMat(fisheyeMapX(), tableX));
    EXPECT_TRUE(sameMat(fisheyeMapY(), tableY));
    cv::Mat again(6, 5, CV_8UC1, cv::Scalar(0));
    CvMat againHeader = cvMat(again);
    // The kept tables reproduce the first call's output byte for byte, so they are the ones
    // fisheyeLinear sampled with.
    fisheyeRemapCached(&srcHeader, &againHeader, 9);
    EXPECT_TRUE(sameMat(again, first));
}

TEST(FisheyeTablesTest, EveryBuildCreatesNewTablesEvenOfTheSameSize) {
    buildTables(6, 4, {3, 3}, 5.0);
    const uchar* firstX = fisheyeMapX().data;
    const uchar* firstY = fisheyeMapY().data;
    const cv::Mat firstTableX = fisheyeMapX().clone();
    buildTables(6, 4, {3, 3}, 5.0);
    EXPECT_NE(fisheyeMapX().data, firstX);
    EXPECT_NE(fisheyeMapY().data, firstY);
    EXPECT_TRUE(sameMat(fisheyeMapX(), firstTableX));
}

TEST(FisheyeTablesTest, MatVariantGivesTheDestinationTheSourcesSizeAndType) {
    cv::Mat src(6, 9, CV_8UC3, cv::Scalar(10, 20, 30));
    struct Case {
        const char* name;
        cv::Mat dst;
    };
    const Case cases[] = {{"empty destination", cv::Mat()},
                          {"destination of another size and type", cv::Mat(3, 3, CV_32FC1)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat dst = c.dst;
        // Whatever dst held, it ends up the source's 9 x 6 CV_8UC3, and the tables take the
        // source's size too.
        fisheyeLinearMat(src, dst, {4, 3}, 2.0, 9);
        EXPECT_EQ(dst.size(), src.size());
        EXPECT_EQ(dst.type(), src.type());
        EXPECT_EQ(fisheyeMapX().size(), src.size());
        // Every sample lies within 2 pixels of (4, 3), inside the uniform source.
        EXPECT_EQ(dst.at<cv::Vec3b>(5, 8), cv::Vec3b(10, 20, 30));
    }
}

// cvGetMat takes no matrix without rows or columns, so such a destination
// fails before the tables are replaced.
TEST(FisheyeTablesTest, ZeroColumnDestinationIsRefusedAndTheTablesStay) {
    buildTables(3, 4, {4, 4}, 4.0);
    const uchar* tableData = fisheyeMapX().data;
    cv::Mat src(8, 8, CV_32FC1, cv::Scalar(0));
    float unused = 0;
    for (const int flags : {9, kInverse | 9}) {
        SCOPED_TRACE(flags);
        CvMat srcHeader = cvMat(src);
        // unused gives the header a non-null pointer, so the refusal comes from the zero width
        // alone, under both the forward and the inverse flags.
        CvMat dstHeader = cvMat(3, 0, CV_32FC1, &unused);
        try {
            fisheyeLinear(&srcHeader, &dstHeader, {4, 4}, 4.0, flags);
            ADD_FAILURE() << "no error";
        } catch (const cv::Exception& e) {
            EXPECT_EQ(e.func, "cvGetMat");
        }
        EXPECT_EQ(fisheyeMapX().data, tableData);
    }
}

}  // namespace
