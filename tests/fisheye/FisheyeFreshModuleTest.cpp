/*
 * Runs as the only test of its process, so it sees the module's tables empty at start. A cached
 * remap is refused while they are empty, and the first unwrap of a 1920 x 1080 frame then builds
 * 960 x 1080 tables and a 1080 x 540 panorama.
 */
#include "fisheye/FisheyeHelper.h"

#include <gtest/gtest.h>

namespace {

// The only test of this process: it needs the module as the process starts it.
TEST(FisheyeFreshModuleTest, StartsWithoutTablesAndTheFirstUnwrapBuilds) {
    EXPECT_TRUE(fisheyeMapX().empty());
    EXPECT_TRUE(fisheyeMapY().empty());

    cv::Mat src(8, 8, CV_8UC3, cv::Scalar(1, 2, 3));
    cv::Mat dst(4, 4, CV_8UC3);
    CvMat srcHeader = cvMat(src);
    CvMat dstHeader = cvMat(dst);
    try {
        fisheyeRemapCached(&srcHeader, &dstHeader, 9);
        ADD_FAILURE() << "remapping without tables must fail";
    } catch (const cv::Exception& e) {
        EXPECT_EQ(e.code, -215);
        EXPECT_EQ(e.func, "fisheyeremap");
        EXPECT_EQ(e.line, 24);
    }

    const cv::Mat frame(1080, 1920, CV_8UC3, cv::Scalar(255, 255, 255));
    const cv::Mat panorama = fisheyeUnwrap(frame, 1, false, 0, 1.0f, cvPoint2D32f(0, 0));
    EXPECT_EQ(fisheyeMapX().size(), cv::Size(960, 1080));
    EXPECT_EQ(fisheyeMapY().size(), cv::Size(960, 1080));
    EXPECT_EQ(panorama.size(), cv::Size(1080, 540));
}

}  // namespace
