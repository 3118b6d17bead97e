// The unwrap's cost per frame on the path every frame after the first takes
// (tables reused), the cost of a build, and as the floor one plain cv::remap
// of the polar image's size through the same tables, in the float form the hit
// path uses and in fixed-point form, and our own sampler through the float
// tables. Beside them the conversion's next step, the panorama's colour
// conversion to I420.

#include "fisheye/BilinearSampler.h"
#include "fisheye/FisheyeHelper.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

// As in a conversion, every call gets a frame that is not in the cache.
void BM_UnwrapHitNewFrames(benchmark::State& state, int width, int height, int type) {
    constexpr int kFrames = 16;
    std::vector<cv::Mat> images;
    for (int i = 0; i < kFrames; ++i) {
        images.push_back(frame(width, height));
    }
    unwrap(images[0], type);
    size_t next = 0;
    for (auto _ : state) {
        cv::Mat panorama = unwrap(images[next++ % kFrames], type);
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

// What the hit path's sampling costs, on the whole polar image.
void BM_SamplerFloor(benchmark::State& state, int width, int height, SamplerCode code) {
    const cv::Mat image = frame(width, height);
    unwrap(image, kSphere);
    cv::Mat polar(fisheyeMapX().size(), image.type());
    for (auto _ : state) {
        sampleBilinear(image, fisheyeMapX(), fisheyeMapY(), polar, code);
        benchmark::DoNotOptimize(polar.data);
    }
}

// As the conversion converts each panorama for the encoder.
void BM_ConvertToI420(benchmark::State& state, int width, int height, int type) {
    const cv::Mat panorama = unwrap(frame(width, height), type).clone();
    cv::Mat i420(panorama.rows * 3 / 2, panorama.cols, CV_8UC1);
    for (auto _ : state) {
        cv::cvtColor(panorama, i420, cv::COLOR_RGB2YUV_I420);
        benchmark::DoNotOptimize(i420.data);
    }
}

// Every benchmark at both frame sizes, named as BENCHMARK_CAPTURE names them.
// OpenCV spreads each operation over its worker threads: wall time is the cost.
void registerBenchmarks() {
    auto add = [](const std::string& name, auto function, auto... arguments) {
        benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) { function(state, arguments...); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    };
    for (const cv::Size size : {cv::Size(1920, 1080), cv::Size(3840, 2160)}) {
        const int w = size.width;
        const int h = size.height;
        const std::string at = "_" + std::to_string(w) + "x" + std::to_string(h);
        add("BM_RemapFloor/float" + at, BM_RemapFloor, w, h, false);
        add("BM_RemapFloor/fixed" + at, BM_RemapFloor, w, h, true);
        add("BM_SamplerFloor/fastest" + at, BM_SamplerFloor, w, h, SamplerCode::Fastest);
        add("BM_SamplerFloor/portable" + at, BM_SamplerFloor, w, h, SamplerCode::Portable);
        add("BM_UnwrapHit/sphere" + at, BM_UnwrapHit, w, h, kSphere);
        add("BM_UnwrapHitNewFrames/sphere" + at, BM_UnwrapHitNewFrames, w, h, kSphere);
        add("BM_UnwrapHit/cylinder" + at, BM_UnwrapHit, w, h, kCylinder);
        add("BM_UnwrapBuild/sphere" + at, BM_UnwrapBuild, w, h, kSphere);
        add("BM_UnwrapBuild/cylinder" + at, BM_UnwrapBuild, w, h, kCylinder);
        add("BM_ConvertToI420/sphere" + at, BM_ConvertToI420, w, h, kSphere);
        add("BM_ConvertToI420/cylinder" + at, BM_ConvertToI420, w, h, kCylinder);
    }
}

}  // namespace

// --opencv_threads=N (after Google Benchmark's own flags) sets OpenCV's thread
// count; 1 runs every step on the calling thread, so that the CPU time column
// is the whole cost and callgrind sees one thread.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    registerBenchmarks();
    constexpr const char* kThreadsFlag = "--opencv_threads=";
    for (int index = 1; index < argc; ++index) {
        if (std::strncmp(argv[index], kThreadsFlag, std::strlen(kThreadsFlag)) != 0) {
            std::fprintf(stderr, "%s: unrecognized argument '%s'\n", argv[0], argv[index]);
            return 1;
        }
        cv::setNumThreads(std::atoi(argv[index] + std::strlen(kThreadsFlag)));
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
