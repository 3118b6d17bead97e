#pragma once

// Owners for FFmpeg objects: each frees through the library's own function, so
// a conversion's release steps are plain resets and nothing leaks on early exits.

#include <cstdint>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "pipeline/DescriptorOutput.h"

namespace ffmpeg {

struct InputContextCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
// A demuxing context opened by avformat_open_input.
using InputContextPtr = std::unique_ptr<AVFormatContext, InputContextCloser>;

// Closes a muxing context's output file, whichever way it was opened; a
// format without a file leaves its I/O context to whoever set it. 0, or the
// error that writing out the last bytes met.
inline int closeOutputFile(AVFormatContext& context) {
    if (context.flags & AVFMT_FLAG_CUSTOM_IO) {
        return closeDescriptorOutput(&context.pb);
    }
    if (context.oformat != nullptr && !(context.oformat->flags & AVFMT_NOFILE)) {
        return avio_closep(&context.pb);
    }
    return 0;
}

struct OutputContextFreer {
    // Closes the output file, then frees the context.
    void operator()(AVFormatContext* context) const {
        if (context != nullptr) {
            closeOutputFile(*context);
        }
        avformat_free_context(context);
    }
};
// A muxing context made by avformat_alloc_output_context2; with
// AVFMT_FLAG_CUSTOM_IO its I/O context is one of openDescriptorOutput.
using OutputContextPtr = std::unique_ptr<AVFormatContext, OutputContextFreer>;

struct FormatContextFreer {
    void operator()(AVFormatContext* context) const { avformat_free_context(context); }
};
// A muxing context whose I/O context belongs to someone else.
using BareOutputContextPtr = std::unique_ptr<AVFormatContext, FormatContextFreer>;

struct DynamicBufferFreer {
    void operator()(AVIOContext* io) const {
        std::uint8_t* bytes = nullptr;
        avio_close_dyn_buf(io, &bytes);
        av_free(bytes);
    }
};
// Output into memory, from avio_open_dyn_buf; avio_close would take it for a file.
using DynamicBufferPtr = std::unique_ptr<AVIOContext, DynamicBufferFreer>;

struct CodecContextFreer {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFreer>;

struct FrameFreer {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;

struct PacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;

struct ScalerFreer {
    void operator()(SwsContext* scaler) const { sws_freeContext(scaler); }
};
using ScalerPtr = std::unique_ptr<SwsContext, ScalerFreer>;

}  // namespace ffmpeg
