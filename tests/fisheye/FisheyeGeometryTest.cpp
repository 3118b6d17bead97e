/*
 * Checks where fisheyeUnwrap puts a frame's content. Each frame holds one lit annular sector, and
 * after unwrapping to sphere and cylinder panoramas, the bounding box of the lit pixels must sit
 * within two pixels of the columns its angles predict and the rows its radii predict. The offset
 * case moves both the painted sector and the sampling centre, so its predictions stay those of a
 * centred wedge.
 */
#include "fisheye/FisheyeHelper.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <sstream>

namespace {

constexpr int kSphere = 1;
constexpr int kCylinder = 2;
constexpr double kTurn = 2 * CV_PI;

struct Wedge {
    double fromDegrees;
    double toDegrees;
    double innerRadius;
    double outerRadius;
    CvPoint2D32f centerOffset;
};

// A black 1920 x 1080 frame with one annular sector in channel 2, around the
// sampling centre (frame centre plus offset); angles grow towards +y.
cv::Mat frameWithWedge(const Wedge& w) {
    cv::Mat frame(1080, 1920, CV_8UC3, cv::Scalar(0, 0, 0));
    const double cx = 960 + w.centerOffset.x;
    const double cy = 540 + w.centerOffset.y;
    for (int y = 0; y < frame.rows; ++y) {
        for (int x = 0; x < frame.cols; ++x) {
            const double r = std::hypot(x - cx, y - cy);
            double angle = std::atan2(y - cy, x - cx);
            // atan2 gives (-pi, pi], and adding a turn maps that to [0, 2pi). So a wedge needs 0
            // <= fromDegrees <= toDegrees <= 360; a sector across 0 degrees, such as 340..20,
            // would paint nothing.
            if (angle < 0) {
                angle += kTurn;
            }
            const double degrees = angle * 360 / kTurn;
            if (r >= w.innerRadius && r <= w.outerRadius && degrees >= w.fromDegrees && degrees <= w.toDegrees) {
                frame.at<cv::Vec3b>(y, x) = cv::Vec3b(0, 0, 255);
            }
        }
    }
    return frame;
}

TEST(FisheyeGeometryTest, AWedgeLandsInThePredictedColumnsAndRows) {
    const Wedge wedges[] = {
        {30, 60, 150, 250, {0, 0}},   {100, 140, 300, 450, {0, 0}},  {200, 230, 50, 120, {0, 0}},
        {280, 340, 400, 520, {0, 0}}, {30, 60, 150, 250, {40, -30}},
    };
    // 1920 x 1080: S = 1080, R = 540; sphere band d = 330 from row 0, cylinder d = 270 from row 270.
    const int workingSize = 1080;
    const double radius = 540;
    const double tolerance = 2.0;
    for (const Wedge& w : wedges) {
        const cv::Mat frame = frameWithWedge(w);
        for (const int type : {kSphere, kCylinder}) {
            std::ostringstream name;
            name << (type == kSphere ? "sphere" : "cylinder") << " wedge " << w.fromDegrees << ".." << w.toDegrees
                 << " deg, r " << w.innerRadius << ".." << w.outerRadius << ", offset (" << w.centerOffset.x << ", "
                 << w.centerOffset.y << ")";
            SCOPED_TRACE(name.str());
            const cv::Mat panorama = fisheyeUnwrap(frame, type, false, 0, 1.0f, w.centerOffset);
            // For the cylinder, row(r) becomes 270 + r / 2 - 0.5, so r 150 lands at row 344.5.
            const int bandRows = type == kSphere ? 330 : 270;
            const int bandTop = type == kSphere ? 0 : 270;

            // Column x looks along 2pi (S - x - 1/2) / S; row y lies at radius (y + 1/2) R / d.
            auto column = [&](double degrees) {
                return workingSize - 0.5 - degrees / 360 * workingSize;
            };
            auto row = [&](double r) {
                return bandTop + r * bandRows / radius - 0.5;
            };

            cv::Mat lit;
            cv::extractChannel(panorama, lit, 2);
            cv::Mat points;
            cv::findNonZero(lit > 127, points);
            ASSERT_FALSE(points.empty()) << "the wedge vanished";
            const cv::Rect box = cv::boundingRect(points);
            // Larger angles give smaller columns, so the box's left edge comes from toDegrees. For
            // the sphere wedge 30..60 at r 150..250, the columns run from 1079.5 - 180 = 899.5 to
            // 1079.5 - 90 = 989.5, and the rows from 150 * 330 / 540 - 0.5 ≈ 91.2 to ≈ 152.3.
            EXPECT_NEAR(box.x, column(w.toDegrees), tolerance);
            EXPECT_NEAR(box.x + box.width - 1, column(w.fromDegrees), tolerance);
            EXPECT_NEAR(box.y, row(w.innerRadius), tolerance);
            EXPECT_NEAR(box.y + box.height - 1, row(w.outerRadius), tolerance);

            const int midColumn = cvRound(column((w.fromDegrees + w.toDegrees) / 2));
            const int midRow = cvRound(row((w.innerRadius + w.outerRadius) / 2));
            // The wedge's middle pixel must come out fully lit, not blended with the black around
            // it.
            EXPECT_EQ(panorama.at<cv::Vec3b>(midRow, midColumn), cv::Vec3b(0, 0, 255));
        }
    }
}

}  // namespace
