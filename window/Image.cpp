/*
 * CGImage wraps pixels with a colour space, BitmapImageRep pairs a bitmap with the points it
 * covers, and Image draws its densest representation scaled into a rectangle.
 */
#include "window/Image.h"

#include <stdexcept>
#include <utility>

namespace platform {

CGImage::CGImage(QImage pixels, ColorSpace colorSpace) : pixels_(std::move(pixels)), colorSpace_(colorSpace) {}

QImage CGImage::drawable() const
{
    // The padding byte of RGBX would be read as alpha; converting to RGB32 gives an opaque copy.
    if (pixels_.format() == QImage::Format_RGBX8888)
        return pixels_.convertToFormat(QImage::Format_RGB32);
    return pixels_;
}

// Pixel dimensions become points, one pixel per point: a 64 x 32 bitmap covers 64 x 32 points.
BitmapImageRep::BitmapImageRep(CGImage image) : BitmapImageRep(image, QSizeF(image.width(), image.height())) {}

BitmapImageRep::BitmapImageRep(CGImage image, QSizeF sizeInPoints) : image_(std::move(image)), size_(sizeInPoints)
{
    if (image_.isNull())
        throw std::invalid_argument("BitmapImageRep: null image");
    // Written as a negated test so that a NaN width or height also throws.
    if (!(size_.width() > 0 && size_.height() > 0))
        throw std::invalid_argument("BitmapImageRep: size in points must be positive");
}

QSizeF Image::size() const
{
    // A size set by constructor or setSize wins; otherwise the first representation's size, or 0 x
    // 0 with none.
    if (hasOwnSize_ || representations_.empty())
        return size_;
    return representations_.front()->size();
}

void Image::setSize(QSizeF sizeInPoints)
{
    size_ = sizeInPoints;
    hasOwnSize_ = true;
}

void Image::addRepresentation(std::shared_ptr<const BitmapImageRep> representation)
{
    if (!representation)
        throw std::invalid_argument("Image::addRepresentation: null representation");
    representations_.push_back(std::move(representation));
}

const BitmapImageRep* Image::densestRepresentation() const
{
    // Scaling down from the most detailed bitmap loses the least.
    const BitmapImageRep* best = nullptr;
    double bestDensity = 0;
    for (const auto& representation : representations_) {
        // Pixels per point across: 128 pixels covering 64 points gives 2; on a tie the earlier
        // representation is kept.
        const double density = representation->pixelsWide() / representation->size().width();
        if (!best || density > bestDensity) {
            best = representation.get();
            bestDensity = density;
        }
    }
    return best;
}

void Image::drawInRect(QPainter& painter, const QRectF& destination, QPainter::CompositionMode operation) const
{
    const BitmapImageRep* representation = densestRepresentation();
    if (!representation)
        return;
    painter.save();
    painter.setCompositionMode(operation);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(destination, representation->cgImage().drawable());
    painter.restore();
}

}  // namespace platform
