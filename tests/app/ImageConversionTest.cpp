/*
 * Checks the conversions NSImage_OpenCV makes between platform::Image and OpenCV matrices by
 * comparing raw bytes. From an image, CGImage gives a 32-bit bitmap in B, G, R, A order with
 * premultiplied colour, CVMat gives CV_8UC4 in R, G, B order with a fourth byte of 255, and
 * CVGrayscaleMat gives CV_8UC1. Each output's size is the image's size in points, truncated,
 * whatever its pixel count. In the other direction, initWithCVMat and imageWithCVMat put a copy of
 * the matrix's rows into a single bitmap representation and reject, with a cv::Exception, matrices
 * they cannot describe.
 */
#include "app/NSImageOpenCV.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <QColor>
#include <QImage>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes4 = std::array<int, 4>;

// An image of `points` whose one representation is `pixels`.
platform::Image imageOf(const QImage& pixels, QSizeF points)
{
    // The image and its representation both get the size in points, while the QImage's pixel count
    // can differ, so tests can set how many pixels make up one point.
    platform::Image image(points);
    image.addRepresentation(std::make_shared<const platform::BitmapImageRep>(
        platform::CGImage(pixels, platform::ColorSpace::GenericRGB), points));
    return image;
}

QImage filled(QSize pixels, QColor colour)
{
    // Format_ARGB32 is not premultiplied, so fill stores the colour's alpha exactly as given and
    // any premultiplying is done by the conversion under test.
    QImage picture(pixels, QImage::Format_ARGB32);
    picture.fill(colour);
    return picture;
}

// Four 2 x 2 blocks: red top left, green top right, blue bottom left, white bottom right.
QImage quadrants()
{
    QImage picture(4, 4, QImage::Format_ARGB32);
    // QImage row 0 is the top, so y < 2 is the top half: red and green on top, blue and white
    // below.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            picture.setPixelColor(x, y, y < 2 ? (x < 2 ? Qt::red : Qt::green) : (x < 2 ? Qt::blue : Qt::white));
    return picture;
}

Bytes4 matPixel(const cv::Mat& matrix, int y, int x)
{
    // Reads the pixel as four bytes, so this is meant only for four-channel 8-bit matrices, and
    // the bytes come back in the matrix's own order.
    const cv::Vec4b& p = matrix.at<cv::Vec4b>(y, x);
    return {p[0], p[1], p[2], p[3]};
}

Bytes4 cgPixel(const platform::CGImage& image, int y, int x)
{
    // Assumes four bytes a pixel, so it is used only on 32-bit bitmaps; row(y) gives the start of
    // row y.
    const uchar* p = image.row(y) + 4 * x;
    return {p[0], p[1], p[2], p[3]};
}

// True when row y of the image holds the same bytes as row y of the matrix, for every row.
bool sameRows(const platform::CGImage& image, const cv::Mat& matrix)
{
    // Only cols times elemSize bytes are compared per row, so padding at the end of a bitmap row
    // or the gap in a sub-matrix's rows is ignored.
    const std::size_t rowBytes = matrix.cols * matrix.elemSize();
    for (int y = 0; y < matrix.rows; ++y)
        if (std::memcmp(image.row(y), matrix.ptr(y), rowBytes) != 0)
            return false;
    return true;
}

const platform::CGImage& onlyRepresentation(const platform::Image& image)
{
    // EXPECT rather than ASSERT, since gtest's ASSERT macros can be used only in functions that
    // return void.
    EXPECT_EQ(image.representations().size(), 1u);
    return image.representations().front()->cgImage();
}

// Byte k of the matrix holds (7k + 3) mod 256, so every byte of a small matrix differs.
cv::Mat patterned(int rows, int cols, int type)
{
    cv::Mat matrix(rows, cols, type);
    // For example k = 0 gives 3, k = 1 gives 10 and k = 37 gives 262 mod 256 = 6; 7 and 256 share
    // no factor, so the first 256 bytes all differ, and a 2 x 3 matrix of four channels has only
    // 24.
    for (std::size_t k = 0; k < matrix.total() * matrix.elemSize(); ++k)
        matrix.data[k] = static_cast<uchar>((7 * k + 3) % 256);
    return matrix;
}

}  // namespace

TEST(ImageConversionSize, ComesFromPointsTruncated)
{
    struct Case {
        const char* name;
        QSizeF points;
        QSize pixels;
        int rows;
        int cols;
    };
    // The sizes in points decide the outcome: 10.5 x 4 points over 21 x 8 pixels give 10 columns
    // and 4 rows, and a height of 0.5 points truncates to 0 rows even with a pixel row present.
    const Case cases[] = {
        {"64x48 points", {64, 48}, {64, 48}, 48, 64},
        {"width of 10.5 points", {10.5, 4}, {21, 8}, 4, 10},
        {"two pixels per point", {8, 6}, {16, 12}, 6, 8},
        {"height under one point", {64, 0.5}, {64, 1}, 0, 64},
        {"width under one point", {0.9, 5}, {1, 5}, 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const platform::Image image = imageOf(filled(c.pixels, Qt::gray), c.points);
        // Output is drawable only when both truncated dimensions are at least 1; otherwise the
        // bitmap is null and both matrices are empty, yet they still report the truncated row and
        // column counts.
        const bool drawable = c.rows > 0 && c.cols > 0;

        const platform::CGImage bitmap = NSImage_OpenCV::CGImage(image);
        ASSERT_EQ(bitmap.isNull(), !drawable);
        if (drawable) {
            EXPECT_EQ(bitmap.width(), c.cols);
            EXPECT_EQ(bitmap.height(), c.rows);
            EXPECT_EQ(bitmap.bitsPerPixel(), 32);
            EXPECT_GE(bitmap.bytesPerRow(), 4 * c.cols);
            EXPECT_TRUE(bitmap.hasAlpha());
            EXPECT_EQ(bitmap.colorSpace(), platform::ColorSpace::GenericRGB);
        }

        const cv::Mat colour = NSImage_OpenCV::CVMat(image);
        EXPECT_EQ(colour.dims, 2);
        EXPECT_EQ(colour.rows, c.rows);
        EXPECT_EQ(colour.cols, c.cols);
        EXPECT_EQ(colour.type(), CV_8UC4);
        EXPECT_EQ(colour.empty(), !drawable);
        if (drawable) {
            EXPECT_EQ(colour.step[0], 4u * c.cols);
        }

        const cv::Mat gray = NSImage_OpenCV::CVGrayscaleMat(image);
        EXPECT_EQ(gray.dims, 2);
        EXPECT_EQ(gray.rows, c.rows);
        EXPECT_EQ(gray.cols, c.cols);
        EXPECT_EQ(gray.type(), CV_8UC1);
        EXPECT_EQ(gray.empty(), !drawable);
        if (drawable) {
            EXPECT_EQ(gray.step[0], static_cast<std::size_t>(c.cols));
        }
    }
}

TEST(ImageConversionColour, LayoutOfEachBuffer)
{
    // Gray is Rec.601 in OpenCV's fixed point: (4899 R + 9617 G + 1868 B + 8192) >> 14.
    struct Case {
        const char* name;
        QColor colour;
        Bytes4 cgImageBGRA;
        Bytes4 cvMatRGBX;
        int gray;
    };
    // For red at alpha 128 the bitmap premultiplies to B, G, R = 0, 0, 128 with alpha 128; the
    // colour matrix keeps those colour bytes with a fourth byte of 255, and gray is (4899 * 128 +
    // 8192) >> 14 = 38. Opaque red gives (4899 * 255 + 8192) >> 14 = 76.
    const Case cases[] = {
        {"opaque red", QColor(255, 0, 0), {0, 0, 255, 255}, {255, 0, 0, 255}, 76},
        {"opaque green", QColor(0, 255, 0), {0, 255, 0, 255}, {0, 255, 0, 255}, 150},
        {"opaque blue", QColor(0, 0, 255), {255, 0, 0, 255}, {0, 0, 255, 255}, 29},
        {"opaque white", QColor(255, 255, 255), {255, 255, 255, 255}, {255, 255, 255, 255}, 255},
        {"red at alpha 128", QColor(255, 0, 0, 128), {0, 0, 128, 128}, {128, 0, 0, 255}, 38},
        {"transparent", QColor(255, 255, 255, 0), {0, 0, 0, 0}, {0, 0, 0, 255}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A 3 x 2 image, neither square nor one pixel, so every pixel of both rows is checked
        // against the same bytes.
        const platform::Image image = imageOf(filled({3, 2}, c.colour), {3, 2});
        const platform::CGImage bitmap = NSImage_OpenCV::CGImage(image);
        const cv::Mat colour = NSImage_OpenCV::CVMat(image);
        const cv::Mat gray = NSImage_OpenCV::CVGrayscaleMat(image);
        ASSERT_FALSE(bitmap.isNull());
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 3; ++x) {
                SCOPED_TRACE("pixel (" + std::to_string(x) + ", " + std::to_string(y) + ")");
                EXPECT_EQ(cgPixel(bitmap, y, x), c.cgImageBGRA);
                EXPECT_EQ(matPixel(colour, y, x), c.cvMatRGBX);
                EXPECT_EQ(static_cast<int>(gray.at<uchar>(y, x)), c.gray);
            }
        }
    }
}

TEST(ImageConversionColour, TopRowFirst)
{
    // The four corners tell top-first from bottom-first row order and left from right in all three
    // outputs.
    const platform::Image image = imageOf(quadrants(), {4, 4});
    const platform::CGImage bitmap = NSImage_OpenCV::CGImage(image);
    const cv::Mat colour = NSImage_OpenCV::CVMat(image);
    const cv::Mat gray = NSImage_OpenCV::CVGrayscaleMat(image);

    struct Corner {
        const char* name;
        int y, x;
        Bytes4 bgra;
        Bytes4 rgbx;
        int gray;
    };
    const Corner corners[] = {
        {"top left red", 0, 0, {0, 0, 255, 255}, {255, 0, 0, 255}, 76},
        {"top right green", 0, 3, {0, 255, 0, 255}, {0, 255, 0, 255}, 150},
        {"bottom left blue", 3, 0, {255, 0, 0, 255}, {0, 0, 255, 255}, 29},
        {"bottom right white", 3, 3, {255, 255, 255, 255}, {255, 255, 255, 255}, 255},
    };
    for (const Corner& c : corners) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cgPixel(bitmap, c.y, c.x), c.bgra);
        EXPECT_EQ(matPixel(colour, c.y, c.x), c.rgbx);
        EXPECT_EQ(static_cast<int>(gray.at<uchar>(c.y, c.x)), c.gray);
    }
}

TEST(ImageConversionScaling, NonWholeWidthIsCutAtTheLastColumn)
{
    // 2 pixels per point: pixel column 20 is the last half point, which lies beyond
    // the 10 whole columns and must not show; scaling to 10 columns would pull it in.
    QImage picture = filled({21, 8}, Qt::red);
    // A green last column that would show up in any output that sampled past the 10 whole points.
    for (int y = 0; y < 8; ++y)
        picture.setPixelColor(20, y, Qt::green);
    const platform::Image image = imageOf(picture, {10.5, 4});

    const platform::CGImage bitmap = NSImage_OpenCV::CGImage(image);
    const cv::Mat colour = NSImage_OpenCV::CVMat(image);
    ASSERT_EQ(bitmap.width(), 10);
    ASSERT_EQ(colour.cols, 10);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 10; ++x) {
            SCOPED_TRACE("pixel (" + std::to_string(x) + ", " + std::to_string(y) + ")");
            // Every pixel has to be pure red, {0, 0, 255, 255} in the bitmap's B, G, R, A order,
            // so the green column was cut off, not blended in.
            EXPECT_EQ(cgPixel(bitmap, y, x), (Bytes4{0, 0, 255, 255}));
            EXPECT_EQ(matPixel(colour, y, x), (Bytes4{255, 0, 0, 255}));
        }
    }
}

TEST(ImageConversionScaling, TwoPixelsPerPointGiveTheSizeInPoints)
{
    // 16 x 12 pixels over 8 x 6 points, left half red, right half blue; the image
    // has no size of its own and takes the representation's.
    QImage picture = filled({16, 12}, Qt::red);
    for (int y = 0; y < 12; ++y)
        for (int x = 8; x < 16; ++x)
            picture.setPixelColor(x, y, Qt::blue);
    // A default-constructed image has no size, so its 8 x 6 points come from the representation.
    platform::Image image;
    image.addRepresentation(std::make_shared<const platform::BitmapImageRep>(
        platform::CGImage(picture, platform::ColorSpace::GenericRGB), QSizeF(8, 6)));
    ASSERT_EQ(image.size(), QSizeF(8, 6));

    const cv::Mat colour = NSImage_OpenCV::CVMat(image);
    ASSERT_EQ(colour.rows, 6);
    ASSERT_EQ(colour.cols, 8);
    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 8; ++x) {
            SCOPED_TRACE("pixel (" + std::to_string(x) + ", " + std::to_string(y) + ")");
            // Pixel column 8 of 16 lies at point 4, so halving the resolution keeps the red and
            // blue boundary between columns 3 and 4.
            EXPECT_EQ(matPixel(colour, y, x), x < 4 ? (Bytes4{255, 0, 0, 255}) : (Bytes4{0, 0, 255, 255}));
        }
    }
}

TEST(ImageConversionFromMatrix, RoundTripOfCVMat)
{
    // RGB32 keeps every pixel opaque, and each channel stays within 0 to 255: red reaches at most
    // 180, green 200, and blue falls to no lower than 255 - 120 - 40 = 95.
    QImage picture(7, 5, QImage::Format_RGB32);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x)
            picture.setPixelColor(x, y, QColor(30 * x, 50 * y, 255 - 20 * x - 10 * y));
    const cv::Mat matrix = NSImage_OpenCV::CVMat(imageOf(picture, {7, 5}));
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x)
            ASSERT_EQ(matPixel(matrix, y, x), (Bytes4{30 * x, 50 * y, 255 - 20 * x - 10 * y, 255}))
                << "pixel (" << x << ", " << y << ")";

    const std::shared_ptr<platform::Image> image = NSImage_OpenCV::imageWithCVMat(matrix);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), QSizeF(7, 5));
    const platform::CGImage& bitmap = onlyRepresentation(*image);
    // An image made from a matrix is DeviceRGB without alpha even at 32 bits a pixel, and its rows
    // are exactly as wide as the matrix's step, so the bytes are copied as they are.
    EXPECT_EQ(bitmap.colorSpace(), platform::ColorSpace::DeviceRGB);
    EXPECT_EQ(bitmap.bitsPerPixel(), 32);
    EXPECT_FALSE(bitmap.hasAlpha());
    EXPECT_EQ(static_cast<std::size_t>(bitmap.bytesPerRow()), matrix.step[0]);
    EXPECT_TRUE(sameRows(bitmap, matrix));

    const cv::Mat again = NSImage_OpenCV::CVMat(*image);
    ASSERT_EQ(again.size(), matrix.size());
    ASSERT_EQ(again.type(), matrix.type());
    // NORM_INF is the largest difference between any two elements, so 0 means every byte came
    // through the round trip unchanged, the fourth included.
    EXPECT_EQ(cv::norm(again, matrix, cv::NORM_INF), 0);
}

TEST(ImageConversionFromMatrix, ElementSizes)
{
    // 3 columns make rows of 3 and 9 bytes, which no 32-bit row alignment may pad.
    // Drawn back, a pixel shows its first three bytes as R, G, B (a gray byte as all
    // three) and is opaque whatever its fourth byte.
    struct Case {
        const char* name;
        int type;
        platform::ColorSpace colorSpace;
        int bitsPerPixel;
    };
    const Case cases[] = {
        {"one channel", CV_8UC1, platform::ColorSpace::DeviceGray, 8},
        {"three channels", CV_8UC3, platform::ColorSpace::DeviceRGB, 24},
        {"four channels", CV_8UC4, platform::ColorSpace::DeviceRGB, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every byte of the 2 x 3 matrix differs, so a swapped, shifted or dropped channel changes
        // some compared pixel.
        const cv::Mat matrix = patterned(2, 3, c.type);
        const std::shared_ptr<platform::Image> image = NSImage_OpenCV::initWithCVMat(matrix);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->size(), QSizeF(3, 2));
        const platform::CGImage& bitmap = onlyRepresentation(*image);
        EXPECT_EQ(bitmap.width(), 3);
        EXPECT_EQ(bitmap.height(), 2);
        EXPECT_EQ(bitmap.colorSpace(), c.colorSpace);
        EXPECT_EQ(bitmap.bitsPerPixel(), c.bitsPerPixel);
        EXPECT_FALSE(bitmap.hasAlpha());
        EXPECT_EQ(static_cast<std::size_t>(bitmap.bytesPerRow()), matrix.step[0]);
        EXPECT_TRUE(sameRows(bitmap, matrix));

        const platform::CGImage rendered = NSImage_OpenCV::CGImage(*image);
        const cv::Mat shown = NSImage_OpenCV::CVMat(*image);
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 3; ++x) {
                SCOPED_TRACE("pixel (" + std::to_string(x) + ", " + std::to_string(y) + ")");
                const uchar* p = matrix.ptr(y, x);
                const int r = p[0];
                // A one-channel gray byte is drawn as equal red, green and blue.
                const int g = matrix.channels() == 1 ? p[0] : p[1];
                const int b = matrix.channels() == 1 ? p[0] : p[2];
                // The redrawn bitmap is in B, G, R, A order and the matrix read back is in R, G, B
                // order, both opaque whatever the fourth byte held.
                EXPECT_EQ(cgPixel(rendered, y, x), (Bytes4{b, g, r, 255}));
                EXPECT_EQ(matPixel(shown, y, x), (Bytes4{r, g, b, 255}));
            }
        }
    }
}

TEST(ImageConversionFromMatrix, ThreeChannelsInBGROrderShowRedAndBlueExchanged)
{
    // Scalar(0, 0, 255) stores the bytes 0, 0, 255; the first byte is read as red, so OpenCV's BGR
    // red comes out as blue, {0, 0, 255, 255}.
    const cv::Mat bgrRed(1, 1, CV_8UC3, cv::Scalar(0, 0, 255));
    const cv::Mat shown = NSImage_OpenCV::CVMat(*NSImage_OpenCV::initWithCVMat(bgrRed));
    EXPECT_EQ(matPixel(shown, 0, 0), (Bytes4{0, 0, 255, 255}));
}

TEST(ImageConversionFromMatrix, RowsThatAreNotContiguousAreCopiedOneByOne)
{
    const cv::Mat whole = patterned(4, 6, CV_8UC3);
    // Rect(1, 1, 3, 2) takes 3 columns of 3 bytes from rows of 18, so each 9-byte row is followed
    // by a 9-byte gap before the next one starts.
    const cv::Mat part = whole(cv::Rect(1, 1, 3, 2));
    ASSERT_FALSE(part.isContinuous());

    const std::shared_ptr<platform::Image> image = NSImage_OpenCV::initWithCVMat(part);
    const platform::CGImage& bitmap = onlyRepresentation(*image);
    EXPECT_EQ(bitmap.width(), 3);
    EXPECT_EQ(bitmap.height(), 2);
    // The copy packs its rows to 9 bytes, dropping the gap, while sameRows reads the sub-matrix
    // through its own 18-byte step.
    EXPECT_EQ(bitmap.bytesPerRow(), 9);
    EXPECT_TRUE(sameRows(bitmap, part));
}

TEST(ImageConversionFromMatrix, ImageKeepsItsOwnCopy)
{
    cv::Mat matrix(2, 2, CV_8UC1, cv::Scalar(5));
    const std::shared_ptr<platform::Image> image = NSImage_OpenCV::initWithCVMat(matrix);
    // The matrix is changed and then released after the call, yet the bitmap still holds 5
    // everywhere, so the image made its own copy.
    matrix.setTo(cv::Scalar(200));
    matrix.release();

    const platform::CGImage& bitmap = onlyRepresentation(*image);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x)
            EXPECT_EQ(static_cast<int>(bitmap.row(y)[x]), 5) << "pixel (" << x << ", " << y << ")";
}

TEST(ImageConversionFromMatrix, RefusesWhatItCannotDescribe)
{
    const int cube[] = {2, 2, 2};
    struct Case {
        const char* name;
        cv::Mat matrix;
    };
    // Refused are empty matrices, zero rows, more than two dimensions, two or five channels and
    // anything other than unsigned 8-bit.
    const Case cases[] = {
        {"no dimensions", cv::Mat()},
        {"no rows", cv::Mat(0, 3, CV_8UC1)},
        {"three dimensions", cv::Mat(3, cube, CV_8UC1, cv::Scalar(0))},
        {"two 8-bit channels", cv::Mat(2, 2, CV_8UC2, cv::Scalar(0))},
        {"five 8-bit channels", cv::Mat(2, 2, CV_8UC(5), cv::Scalar(0))},
        {"one 16-bit channel", cv::Mat(2, 2, CV_16UC1, cv::Scalar(0))},
        {"three 16-bit channels", cv::Mat(2, 2, CV_16UC3, cv::Scalar(0))},
        {"signed 8-bit", cv::Mat(2, 2, CV_8SC1, cv::Scalar(0))},
        {"float", cv::Mat(2, 2, CV_32FC1, cv::Scalar(0))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            NSImage_OpenCV::initWithCVMat(c.matrix);
            ADD_FAILURE() << "accepted";
        } catch (const cv::Exception& e) {
            // The message from initWithCVMat must name it; imageWithCVMat only has to throw a
            // cv::Exception.
            EXPECT_NE(std::string(e.what()).find("initWithCVMat"), std::string::npos) << e.what();
        }
        EXPECT_THROW(NSImage_OpenCV::imageWithCVMat(c.matrix), cv::Exception);
    }
}
