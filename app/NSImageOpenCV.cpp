#include "app/NSImageOpenCV.h"

#include <opencv2/imgproc.hpp>

#include <QtGlobal>

#include <cstring>
#include <limits>
#include <utility>
#include <vector>

// Format_ARGB32_Premultiplied is one 32-bit word per pixel, alpha in the high byte:
// B, G, R, A in memory only on a little-endian machine.
static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "the CGImage layout assumes a little-endian machine");

namespace NSImage_OpenCV {

namespace {

// Whole pixels covered by `points`, truncated toward zero; negative sizes and NaN
// cover none, and sizes beyond int are left for the allocation to refuse.
int wholePixels(double points)
{
    if (!(points >= 1))
        return 0;
    if (points >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    return static_cast<int>(points);
}

QImage::Format formatForChannels(int channels)
{
    switch (channels) {
    case 1:
        return QImage::Format_Grayscale8;
    case 3:
        return QImage::Format_RGB888;
    default:
        return QImage::Format_RGBX8888;
    }
}

void deleteBytes(void* bytes)
{
    delete static_cast<std::vector<uchar>*>(bytes);
}

// An image over a packed copy of the matrix's rows, which it owns.
QImage copyPixels(const cv::Mat& matrix)
{
    const std::size_t rowBytes = static_cast<std::size_t>(matrix.cols) * matrix.elemSize();
    auto bytes = std::make_unique<std::vector<uchar>>(rowBytes * static_cast<std::size_t>(matrix.rows));
    for (int y = 0; y < matrix.rows; ++y)
        std::memcpy(bytes->data() + y * rowBytes, matrix.ptr(y), rowBytes);

    const uchar* data = bytes->data();
    QImage pixels(data, matrix.cols, matrix.rows, static_cast<qsizetype>(rowBytes),
                  formatForChannels(matrix.channels()), deleteBytes, bytes.get());
    if (pixels.isNull())
        CV_Error(cv::Error::StsNoMem, "initWithCVMat: could not make an image of the matrix");
    bytes.release();  // the image frees them now
    return pixels;
}

}  // namespace

platform::CGImage CGImage(const platform::Image& image)
{
    const QSizeF size = image.size();
    const int width = wholePixels(size.width());
    const int height = wholePixels(size.height());
    if (width == 0 || height == 0)
        return {};

    QImage bitmap(width, height, QImage::Format_ARGB32_Premultiplied);
    if (bitmap.isNull())
        return {};
    // The drawing covers everything but the cut-off part of a size that is not whole.
    bitmap.fill(Qt::transparent);
    {
        QPainter painter(&bitmap);
        image.drawInRect(painter, QRectF(0, 0, size.width(), size.height()), QPainter::CompositionMode_Source);
    }
    return platform::CGImage(std::move(bitmap), platform::ColorSpace::GenericRGB);
}

cv::Mat CVMat(const platform::Image& image)
{
    const platform::CGImage intermediate = CGImage(image);
    const QSizeF size = image.size();

    cv::Mat matrix;
    matrix.create(wholePixels(size.height()), wholePixels(size.width()), CV_8UC4);
    if (matrix.empty())
        return matrix;
    if (intermediate.isNull())
        CV_Error(cv::Error::StsNoMem, "CVMat: could not render the image");

    // Opaque black beneath, so that transparent pixels come out defined; the
    // fourth byte then stays 255.
    matrix.setTo(cv::Scalar(0, 0, 0, 255));
    QImage target(matrix.data, matrix.cols, matrix.rows, static_cast<qsizetype>(matrix.step[0]),
                  QImage::Format_RGBX8888);
    {
        QPainter painter(&target);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(QRectF(0, 0, size.width(), size.height()), intermediate.drawable());
    }
    return matrix;
}

cv::Mat CVGrayscaleMat(const platform::Image& image)
{
    const cv::Mat colour = CVMat(image);
    cv::Mat gray;
    if (colour.empty())
        gray.create(colour.rows, colour.cols, CV_8UC1);
    else
        cv::cvtColor(colour, gray, cv::COLOR_RGBA2GRAY);
    return gray;
}

std::shared_ptr<platform::Image> initWithCVMat(const cv::Mat& matrix)
{
    if (matrix.empty())
        CV_Error(cv::Error::StsBadArg, "initWithCVMat: the matrix has no elements");
    CV_CheckEQ(matrix.dims, 2, "initWithCVMat: the matrix must have two dimensions");
    CV_CheckDepthEQ(matrix.depth(), CV_8U, "initWithCVMat: the elements must be 8-bit unsigned");
    const int channels = matrix.channels();
    CV_Check(channels, channels == 1 || channels == 3 || channels == 4,
             "initWithCVMat: the matrix must have 1, 3 or 4 channels");

    const platform::ColorSpace colorSpace =
        channels == 1 ? platform::ColorSpace::DeviceGray : platform::ColorSpace::DeviceRGB;
    auto representation =
        std::make_shared<const platform::BitmapImageRep>(platform::CGImage(copyPixels(matrix), colorSpace));
    auto image = std::make_shared<platform::Image>();
    image->addRepresentation(std::move(representation));
    return image;
}

std::shared_ptr<platform::Image> imageWithCVMat(const cv::Mat& matrix)
{
    return initWithCVMat(matrix);
}

}  // namespace NSImage_OpenCV
