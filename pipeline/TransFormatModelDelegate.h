#pragma once

// Receiver of a conversion's progress and end. Progress arrives on the main
// thread; the end arrives on the conversion thread.
class TransFormatModelDelegate {
public:
    virtual ~TransFormatModelDelegate() = default;

    // The conversion has ended; true when it succeeded.
    virtual void transFormatConvertEnd(bool success) = 0;

    // Share of the expected video frames read so far, in percent (may pass 100).
    virtual void transFormatProgress(double percent) = 0;
};
