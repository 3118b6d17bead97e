#pragma once

// Writes that the muxer refuses, for the failure paths of whole conversions.
// WriteRefusal.cpp defines av_interleaved_write_frame and av_write_trailer: a
// definition in the program comes before the shared library's, so every write
// of the test executable passes through there, and straight on to FFmpeg while
// no refusal is armed. Refused calls leave the file untouched, so closing it
// succeeds: the failure shows only where the write was refused.

namespace write_refusal {

enum class Write {
    VideoPacket,
    AudioPacket,
    Trailer,
    // The video packet's write throws std::runtime_error("the muxer is gone"):
    // an error that nothing expects, on the encoder thread.
    VideoPacketThrowing
};

// While alive, the `first`-th to `last`-th write (from 1) of a video or an
// audio packet returns AVERROR(EINVAL) and frees the packet, as a muxer that
// refuses it would; a refused trailer is written and then answered with
// AVERROR(EINVAL). One at a time.
class Refusal {
public:
    explicit Refusal(Write write, int first = 1, int last = 1);
    ~Refusal();
    Refusal(const Refusal&) = delete;
    Refusal& operator=(const Refusal&) = delete;

    // Writes of packets of the refused kind since the arming, refused ones included.
    int packetsSeen() const;
    int packetsRefused() const;
    bool trailerRefused() const;
};

}  // namespace write_refusal
