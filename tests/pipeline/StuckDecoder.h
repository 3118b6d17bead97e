#pragma once

// A decoder that keeps failing, for the decode-error paths of whole
// conversions. FFmpeg's own decoders report one error for each broken packet
// and then ask for the next one; this one, once it has met a real error,
// answers every request for a picture with it. StuckDecoder.cpp defines
// avcodec_send_packet and avcodec_receive_frame, which pass straight on to
// FFmpeg while nothing is armed (as WriteRefusal.cpp does for the writes).

#include <functional>

namespace stuck_decoder {

// A caller that asks this many times in a row without sending a packet would
// never have stopped: the decoder then lets go of its error for good, so that
// the conversion still ends and the test can tell.
constexpr int kRunaway = 10000;

class StuckDecoder {
public:
    // While alive, the first error that avcodec_send_packet or
    // avcodec_receive_frame reports sticks; `onFirstError` runs then, on the
    // decoding thread. One at a time.
    explicit StuckDecoder(std::function<void()> onFirstError = nullptr);
    ~StuckDecoder();
    StuckDecoder(const StuckDecoder&) = delete;
    StuckDecoder& operator=(const StuckDecoder&) = delete;

    bool stuck() const;
    // The most requests for a picture in a row with no packet sent between,
    // since the decoder got stuck.
    int longestRun() const;
    // Requests for a picture after `onFirstError` had run.
    int requestsAfterFirstError() const;
};

}  // namespace stuck_decoder
