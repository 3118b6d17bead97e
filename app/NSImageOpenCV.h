#pragma once

#include "window/Image.h"

#include <opencv2/core.hpp>

#include <memory>

// Conversions between platform images and OpenCV matrices. The conversions out of
// an image work at its size in points, truncated toward zero, never at the pixel
// size of its representations; every buffer holds the top row first.
namespace NSImage_OpenCV {

// The image rendered with copy semantics into a new bitmap of 8-bit B, G, R, A
// bytes, colour premultiplied by alpha (QImage::Format_ARGB32_Premultiplied on a
// little-endian machine), generic RGB. Null when the width or height truncates to 0.
platform::CGImage CGImage(const platform::Image& image);

// A new CV_8UC4 matrix of R, G, B, 255: the bitmap of CGImage drawn over opaque
// black, so that transparency darkens the colour. Rows = height, cols = width; no
// elements when either truncates to 0.
cv::Mat CVMat(const platform::Image& image);

// A new CV_8UC1 matrix: the colours of CVMat as Rec.601 luma
// (0.299 R + 0.587 G + 0.114 B, OpenCV's COLOR_RGBA2GRAY).
cv::Mat CVGrayscaleMat(const platform::Image& image);

// A new image holding one representation with a copy of the matrix's bytes at one
// pixel per point: device gray for one channel, device RGB for three or four, the
// first byte red and a fourth byte that is not alpha. Rows that are not contiguous
// are copied one by one. Throws cv::Exception for a matrix with no elements, with
// other than two dimensions, of a depth other than 8 bits, or with other than 1,
// 3 or 4 channels. The matrix is only read.
std::shared_ptr<platform::Image> initWithCVMat(const cv::Mat& matrix);

// The same as initWithCVMat.
std::shared_ptr<platform::Image> imageWithCVMat(const cv::Mat& matrix);

}  // namespace NSImage_OpenCV
