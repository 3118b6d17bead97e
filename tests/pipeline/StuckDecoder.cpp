/*
 * Fakes a decoder that keeps giving its first error, so tests can see how callers cope.
 * avcodec_send_packet and avcodec_receive_frame are wrapped around the real functions. While a
 * StuckDecoder is alive, the first real error either one returns is saved. From then on, receive
 * calls get that error back without reaching the decoder, until a run of kRunaway receives in a
 * row releases it. The object's getters read the counters these wrappers update.
 */
#include "StuckDecoder.h"

#include <algorithm>
#include <atomic>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "Interposition.h"

namespace {

std::atomic<bool> armed{false};
std::atomic<int> stuckError{0};  // 0 until the first error
std::atomic<bool> letGo{false};
std::atomic<int> run{0};
std::atomic<int> longest{0};
std::atomic<int> afterFirstError{0};
std::function<void()> onFirstError;  // set only while nothing is armed

// EAGAIN and EOF are the decoder's normal flow, so they never count as errors.
bool isError(int result) { return result < 0 && result != AVERROR(EAGAIN) && result != AVERROR_EOF; }

void stickTo(int error) {
    int none = 0;
    // The exchange succeeds only while no error is saved, so the first error wins and the hook
    // runs at most once.
    if (stuckError.compare_exchange_strong(none, error) && onFirstError) {
        onFirstError();
    }
}

bool answersWithItsError() { return armed.load() && stuckError.load() != 0 && !letGo.load(); }

}  // namespace

extern "C" int avcodec_send_packet(AVCodecContext* context, const AVPacket* packet) {
    static const auto send =
        interposition::next<int (*)(AVCodecContext*, const AVPacket*)>("avcodec_send_packet");
    const int result = send(context, packet);
    if (armed.load()) {
        // Each packet sent, failed or not, ends the current run of repeated receives.
        run.store(0);
        if (isError(result)) {
            stickTo(result);
        }
    }
    return result;
}

extern "C" int avcodec_receive_frame(AVCodecContext* context, AVFrame* frame) {
    static const auto receive = interposition::next<int (*)(AVCodecContext*, AVFrame*)>("avcodec_receive_frame");
    if (armed.load() && stuckError.load() != 0) {
        afterFirstError.fetch_add(1);
    }
    if (answersWithItsError()) {
        // With kRunaway 3, the first two receives in a row get the saved error and the third sets
        // letGo and calls the real decoder.
        const int inARow = run.fetch_add(1) + 1;
        longest.store(std::max(longest.load(), inARow));
        if (inARow < stuck_decoder::kRunaway) {
            av_frame_unref(frame);
            return stuckError.load();
        }
        letGo.store(true);
    }
    const int result = receive(context, frame);
    if (armed.load() && isError(result)) {
        stickTo(result);
    }
    return result;
}

namespace stuck_decoder {

StuckDecoder::StuckDecoder(std::function<void()> hook) {
    onFirstError = std::move(hook);
    // Everything is reset before armed is set, so the wrappers never see an earlier instance's
    // state.
    stuckError.store(0);
    letGo.store(false);
    run.store(0);
    longest.store(0);
    afterFirstError.store(0);
    armed.store(true);
}

StuckDecoder::~StuckDecoder() {
    armed.store(false);
    onFirstError = nullptr;
}

bool StuckDecoder::stuck() const { return stuckError.load() != 0; }
int StuckDecoder::longestRun() const { return longest.load(); }
int StuckDecoder::requestsAfterFirstError() const { return afterFirstError.load(); }

}  // namespace stuck_decoder
