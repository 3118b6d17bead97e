#pragma once

// The lens-correction object the window creates once and hands to the
// conversion model; nothing is ever called on it.
class CFishEyeImgCorrect {
public:
    CFishEyeImgCorrect() = default;
};
