#pragma once

#include <QImage>
#include <QPainter>
#include <QRectF>
#include <QSizeF>

#include <memory>
#include <vector>

namespace platform {

// The colour space a bitmap's bytes are described in. No colour matching is done
// between the RGB spaces: generic and device RGB values are drawn as they are.
enum class ColorSpace { GenericRGB, DeviceRGB, DeviceGray };

// An immutable bitmap with its layout and colour space (CGImageRef). Copies share
// the pixels. A default-constructed image is the null image.
class CGImage {
public:
    CGImage() = default;
    CGImage(QImage pixels, ColorSpace colorSpace);

    bool isNull() const { return pixels_.isNull(); }
    int width() const { return pixels_.width(); }
    int height() const { return pixels_.height(); }
    int bitsPerPixel() const { return pixels_.depth(); }
    qsizetype bytesPerRow() const { return pixels_.bytesPerLine(); }
    ColorSpace colorSpace() const { return colorSpace_; }
    bool hasAlpha() const { return pixels_.hasAlphaChannel(); }

    // First byte of row `y`; rows run from the top of the picture down.
    const uchar* row(int y) const { return pixels_.constScanLine(y); }

    // The bytes exactly as described by the layout above.
    const QImage& pixels() const { return pixels_; }

    // The pixels in a form QPainter reads as intended: Qt takes the fourth byte of
    // Format_RGBX8888 as alpha when drawing, but here it is padding, so such an
    // image is handed out as an opaque copy.
    QImage drawable() const;

private:
    QImage pixels_;
    ColorSpace colorSpace_ = ColorSpace::GenericRGB;
};

// A bitmap representation of an image (NSBitmapImageRep): the bitmap and the size
// in points it covers, which together give its pixel density.
class BitmapImageRep {
public:
    // One pixel per point.
    explicit BitmapImageRep(CGImage image);
    // Throws std::invalid_argument for a null image or a size that is not positive.
    BitmapImageRep(CGImage image, QSizeF sizeInPoints);

    const CGImage& cgImage() const { return image_; }
    int pixelsWide() const { return image_.width(); }
    int pixelsHigh() const { return image_.height(); }
    QSizeF size() const { return size_; }

private:
    CGImage image_;
    QSizeF size_;
};

// An image with a size in points, drawn from its bitmap representations (NSImage).
class Image {
public:
    // Without a size of its own: the size is that of its first representation.
    Image() = default;
    explicit Image(QSizeF sizeInPoints) : size_(sizeInPoints), hasOwnSize_(true) {}

    // Width and height in points; 0 x 0 for an image with neither a size nor a
    // representation.
    QSizeF size() const;
    void setSize(QSizeF sizeInPoints);

    void addRepresentation(std::shared_ptr<const BitmapImageRep> representation);
    const std::vector<std::shared_ptr<const BitmapImageRep>>& representations() const { return representations_; }

    // Draws the whole image scaled into `destination` (in the painter's coordinates,
    // y downward) with `operation`; the painter's state is left as it was. An image
    // without representations draws nothing.
    void drawInRect(QPainter& painter, const QRectF& destination, QPainter::CompositionMode operation) const;

private:
    const BitmapImageRep* densestRepresentation() const;

    QSizeF size_;
    bool hasOwnSize_ = false;
    std::vector<std::shared_ptr<const BitmapImageRep>> representations_;
};

}  // namespace platform
