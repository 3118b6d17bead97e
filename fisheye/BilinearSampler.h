#pragma once

// The unwrap's bilinear sampling of 8-bit RGB frames, byte for byte what
// cv::remap(src, dst, mapX, mapY, INTER_LINEAR, BORDER_CONSTANT, 0) gives with
// planar float tables, at a fraction of its cost.

#include <opencv2/core.hpp>

enum class SamplerCode {
    Fastest,   // our AVX2 code where the processor has it, else cv::remap itself
    Portable,  // plain C++, the same bytes on every processor
};

// True when SamplerCode::Fastest runs our AVX2 code on this processor.
bool bilinearSamplerHasVectorCode();

// Samples one source image row by row, its checks and choice of code made
// once. src must be a non-empty CV_8UC3 image under 32767 pixels a side (a
// cv::Exception otherwise) and outlive the sampler.
class BilinearSampler {
public:
    explicit BilinearSampler(const cv::Mat& src, SamplerCode code = SamplerCode::Fastest);

    // out[3i..3i+2] samples src at (mapX[i], mapY[i]), i < count; out must not
    // lie in src's buffer.
    void sampleRow(const float* mapX, const float* mapY, uchar* out, int count) const;

    // The same at points on an arc about (cx, cy), each position computed in
    // double precision and rounded to float as a table of them would hold it:
    // x = float(cosA[i] * radius + cx), y = float(radius * sinA[i] + cy).
    void sampleArc(const double* cosA, const double* sinA, double radius, double cx, double cy, uchar* out,
                   int count) const;

    // Asks the processor to bring in, ahead of a sampleArc with the same
    // arguments, the source lines at every `stride`-th of its positions.
    void prefetchArc(const double* cosA, const double* sinA, double radius, double cx, double cy, int count,
                     int stride) const;

    struct Source {
        const uchar* data;
        size_t step;
        int cols;
        int rows;
    };

private:
    enum class Code { Avx2, Portable, Remap };

    template <class Positions>
    void sample(const Positions& positions, uchar* out, int count) const;

    cv::Mat src_;
    Source source_;
    Code code_ = Code::Remap;
};

// dst (given mapX's size and type CV_8UC3, keeping its buffer when it has
// them) samples src at (mapX, mapY) in source pixels. src must be a non-empty
// CV_8UC3 image under 32767 pixels a side, the maps CV_32FC1 of one size, and
// dst must not share src's buffer; each is a cv::Exception otherwise.
void sampleBilinear(const cv::Mat& src, const cv::Mat& mapX, const cv::Mat& mapY, cv::Mat& dst,
                    SamplerCode code = SamplerCode::Fastest);
