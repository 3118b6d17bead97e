#pragma once

// Unwrapping of a circular fisheye image into a sphere or cylinder panorama.
//
// The module keeps one pair of polar sampling tables (mapx, mapy) and the
// intermediate matrices of the last unwrap in process-wide state, released at
// process exit. Nothing is locked: one caller at a time, from one thread.
//
// Flags, read by fisheyeLinear and fisheyeremap:
//   flags & 7   interpolation handed to cv::remap (1 = bilinear)
//   flags & 8   set: constant border with the fill value; clear: transparent
//               border (destination pixels sampled outside stay unchanged)
//   flags & 16  set: inverse tables (polar source -> circle); clear: forward
//               tables (circle -> polar image)
// The unwrap uses 9: bilinear, constant border, forward tables, fill 0.

#include <opencv2/core.hpp>
#include <opencv2/core/core_c.h>

// Remaps src into dst's existing buffer through the given x and y tables.
// dst must have src's type and the x table's size (-215); dst must keep its
// buffer through the remap (-215).
void fisheyeremap(const CvArr* src, CvArr* dst, const CvArr* mapxArr, const CvArr* mapyArr, int flags,
                  CvScalar fillval);

// Replaces the module's tables by new ones of dst's size for the given centre
// and radius (source pixels) and remaps src into dst through them. src and dst
// must have the same depth and channel count (-205, tables untouched).
void fisheyeLinear(const CvArr* src, CvArr* dst, CvPoint2D32f center, double maxRadius, int flags);

// Remaps src into dst through the module's current tables, fill value 0.
void fisheyeRemapCached(const CvArr* src, CvArr* dst, int flags);

// Gives dst src's size and type, then runs fisheyeLinear on the two.
void fisheyeLinearMat(cv::InputArray src, cv::OutputArray dst, CvPoint2D32f center, double maxRadius, int flags);

// Unwraps one fisheye frame: type 1 a sphere panorama (S wide, S/2 high),
// type 2 a cylinder panorama (S wide, 3*(S/4) high), type 0 and below the band
// alone; S is the frame's shorter side (rounded to a multiple of 512 in
// [512, 4096] when roundSize is set). The result has the frame's element type.
// The tables are rebuilt only when the frame's size or one of the parameters
// differs from the last build.
//
// The result shares the module's buffer: the next call that reuses the tables
// overwrites it, so copy it before calling again if it must live longer.
// Throws cv::Exception for an empty or non-2D frame, one of 32767 pixels
// a side or more, one too small for a band row, type above 2,
// radialShrink not above -1 (or NaN), or a shrink that leaves the polar image
// without columns or with more than cv::remap handles.
cv::Mat fisheyeUnwrap(cv::Mat src, int type, bool roundSize, int radiusTrim, float radialShrink,
                      CvPoint2D32f centerOffset);

// Headers over the tables of the last build, sharing their data without a
// reference: valid until the next build; empty before the first.
cv::Mat fisheyeMapX();
cv::Mat fisheyeMapY();
