/*
 * Builds, measures and aligns a MutableAttributedString.
 */
#include "AttributedString.h"

#include <QString>

namespace platform {

MutableAttributedString::MutableAttributedString(std::string text, TextAttributes attributes)
    : text_(std::move(text)), attributes_(std::move(attributes)) {}

std::size_t MutableAttributedString::length() const {
    // Converts the UTF-8 text to a QString to count UTF-16 units: "é" takes two bytes but one
    // unit.
    return static_cast<std::size_t>(QString::fromStdString(text_).size());
}

void MutableAttributedString::setAlignment(TextAlignment alignment, Range range) {
    alignment_ = alignment;
    alignmentRange_ = range;
}

}  // namespace platform
