#pragma once

#include <opencv2/core.hpp>

// The panorama as the H.264 encoder takes it: x264 codes 4:2:0 pictures of
// even width and height only, so an odd last column or row is dropped. A view
// of the unwrap's pixels; nothing is copied.
inline cv::Mat evenPanorama(const cv::Mat& panorama) {
    return panorama(cv::Rect(0, 0, panorama.cols & ~1, panorama.rows & ~1));
}
