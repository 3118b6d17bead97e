/*
 * Defines av_interleaved_write_frame and av_write_trailer in the test program. Each forwards to
 * the function it shadows, looked up once through a static local, and the Refusal guard arms them
 * through the atomics below. While armed, every packet write of the chosen media type is counted,
 * and those numbered first to last are freed and answered with an error or an exception. A refused
 * trailer is written for real, then answered with an error.
 */
#include "WriteRefusal.h"

#include <atomic>
#include <cstdint>
#include <stdexcept>

extern "C" {
#include <libavformat/avformat.h>
}

#include "Interposition.h"

namespace {

constexpr int kUnarmed = -100;  // no AVMediaType

// Holds an AVMediaType value or kUnarmed; every packet write reads it first, so it alone switches
// the packet path on.
std::atomic<int> refusedType{kUnarmed};
std::atomic<int> firstRefused{0};
std::atomic<int> lastRefused{0};
std::atomic<bool> refuseTrailer{false};
std::atomic<bool> refuseByThrowing{false};
std::atomic<int> seen{0};
std::atomic<int> refused{0};
std::atomic<bool> trailerWasRefused{false};

bool isOfRefusedType(const AVFormatContext* context, const AVPacket* packet) {
    const int type = refusedType.load();
    return type != kUnarmed && context != nullptr && packet != nullptr && packet->stream_index >= 0 &&
           static_cast<unsigned>(packet->stream_index) < context->nb_streams &&
           context->streams[packet->stream_index]->codecpar->codec_type == type;
}

}  // namespace

extern "C" int av_interleaved_write_frame(AVFormatContext* context, AVPacket* packet) {
    static const auto write =
        interposition::next<int (*)(AVFormatContext*, AVPacket*)>("av_interleaved_write_frame");
    if (isOfRefusedType(context, packet)) {
        // Counting starts at 1: the first matching write makes count 1, so first=1, last=1 refuses
        // only that write, and writes outside the range are still counted.
        const int count = seen.fetch_add(1) + 1;
        if (count >= firstRefused.load() && count <= lastRefused.load()) {
            refused.fetch_add(1);
            av_packet_unref(packet);  // the muxer owns the packet whatever it answers
            if (refuseByThrowing.load()) {
                throw std::runtime_error("the muxer is gone");
            }
            return AVERROR(EINVAL);
        }
    }
    return write(context, packet);
}

extern "C" int av_write_trailer(AVFormatContext* context) {
    static const auto writeTrailer = interposition::next<int (*)(AVFormatContext*)>("av_write_trailer");
    // The real trailer is written before the answer is replaced, so the file is finished on disk
    // and only the return value reports failure.
    const int result = writeTrailer(context);
    if (refuseTrailer.load()) {
        trailerWasRefused.store(true);
        return AVERROR(EINVAL);
    }
    return result;
}

namespace write_refusal {

Refusal::Refusal(Write write, int first, int last) {
    seen.store(0);
    refused.store(0);
    trailerWasRefused.store(false);
    firstRefused.store(first);
    lastRefused.store(last);
    refuseTrailer.store(write == Write::Trailer);
    refuseByThrowing.store(write == Write::VideoPacketThrowing);
    // The type is stored last, so no packet is counted against the range until the counters and
    // bounds above are in place; Trailer leaves it kUnarmed and refuses no packet.
    refusedType.store(write == Write::VideoPacket || write == Write::VideoPacketThrowing ? AVMEDIA_TYPE_VIDEO
                      : write == Write::AudioPacket ? AVMEDIA_TYPE_AUDIO
                                                    : kUnarmed);
}

Refusal::~Refusal() {
    // Disarming the type first stops new refusals; the counters keep their values until the next
    // Refusal resets them.
    refusedType.store(kUnarmed);
    refuseTrailer.store(false);
    refuseByThrowing.store(false);
}

int Refusal::packetsSeen() const { return seen.load(); }
int Refusal::packetsRefused() const { return refused.load(); }
bool Refusal::trailerRefused() const { return trailerWasRefused.load(); }

}  // namespace write_refusal
