// The unwrap's cost per frame on the path every frame after the first takes
// (tables reused), the cost of a build, and as the floor one plain cv::remap
// of the polar image's size through the same tables, in float form and in the
// fixed-point form the hit path uses.

#include "fisheye/FisheyeHelper.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

namespace {

constexpr int kSphere = 1;
constexpr int kCylinder = 2;

// A frame with detail everywhere, so no path profits from uniform pixels.
cv::Mat frame(int width, int height) {
    cv::Mat image(height, width, CV_8UC3);
    cv::randu(image, 0, 256);
    return image;
}

cv::Mat unwrap(const cv::Mat& image, int type, float offsetX = 0.0f) {
    return fisheyeUnwrap(image, type, false, 0, 1.0f, cvPoint2D32f(offsetX, 0.0f));
}

void BM_UnwrapHit(benchmark::State& state, int width, int height, int type) {
    const cv::Mat image = frame(width, height);
    unwrap(image, type);
    for (auto _ : state) {
        cv::Mat panorama = unwrap(image, type);
        benchmark::DoNotOptimize(panorama.data);
    }
}

// Alternating the centre by a pixel makes every call a miss.
void BM_UnwrapBuild(benchmark::State& state, int width, int height, int type) {
    const cv::Mat image = frame(width, height);
    float offsetX = 0.0f;
    for (auto _ : state) {
        offsetX = 1.0f - offsetX;
        cv::Mat panorama = unwrap(image, type, offsetX);
        benchmark::DoNotOptimize(panorama.data);
    }
}

void BM_RemapFloor(benchmark::State& state, int width, int height, bool fixedPoint) {
    const cv::Mat image = frame(width, height);
    unwrap(image, kSphere);
    cv::Mat mapx = fisheyeMapX();
    cv::Mat mapy = fisheyeMapY();
    if (fixedPoint) {
        cv::convertMaps(fisheyeMapX(), fisheyeMapY(), mapx, mapy, CV_16SC2);
    }
    cv::Mat polar(fisheyeMapX().size(), image.type());
    for (auto _ : state) {
        cv::remap(image, polar, mapx, mapy, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
        benchmark::DoNotOptimize(polar.data);
    }
}

}  // namespace

// OpenCV spreads each operation over its worker threads: wall time is the cost.
BENCHMARK_CAPTURE(BM_RemapFloor, float_1920x1080, 1920, 1080, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RemapFloor, fixed_1920x1080, 1920, 1080, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_UnwrapHit, sphere_1920x1080, 1920, 1080, kSphere)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_UnwrapHit, cylinder_1920x1080, 1920, 1080, kCylinder)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_UnwrapBuild, sphere_1920x1080, 1920, 1080, kSphere)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_UnwrapBuild, cylinder_1920x1080, 1920, 1080, kCylinder)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_RemapFloor, float_3840x2160, 3840, 2160, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RemapFloor, fixed_3840x2160, 3840, 2160, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_UnwrapHit, sphere_3840x2160, 3840, 2160, kSphere)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_UnwrapHit, cylinder_3840x2160, 3840, 2160, kCylinder)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_UnwrapBuild, sphere_3840x2160, 3840, 2160, kSphere)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_UnwrapBuild, cylinder_3840x2160, 3840, 2160, kCylinder)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
