#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <QMetaType>

#include "Color.h"
#include "Font.h"

namespace platform {

// Paragraph alignments, numbered as the desktop numbers them (NSTextAlignment).
enum class TextAlignment { Left = 0, Right = 1, Center = 2, Justified = 3, Natural = 4 };

// A range of UTF-16 units, like the desktop string type's ranges.
struct Range {
    std::size_t location = 0;
    std::size_t length = 0;
};

// The character attributes a title uses: font and foreground colour.
struct TextAttributes {
    std::optional<Font> font;
    std::optional<Color> foregroundColor;
};

// Text with one set of attributes over the whole and a paragraph alignment
// over a range (NSMutableAttributedString, as far as button titles need it).
class MutableAttributedString {
public:
    MutableAttributedString() = default;
    MutableAttributedString(std::string text, TextAttributes attributes);

    const std::string& string() const { return text_; }
    // Length in UTF-16 units.
    std::size_t length() const;
    const TextAttributes& attributes() const { return attributes_; }

    void setAlignment(TextAlignment alignment, Range range);
    std::optional<TextAlignment> alignment() const { return alignment_; }
    Range alignmentRange() const { return alignmentRange_; }

private:
    std::string text_;
    TextAttributes attributes_;
    std::optional<TextAlignment> alignment_;
    Range alignmentRange_;
};

}  // namespace platform

Q_DECLARE_METATYPE(platform::MutableAttributedString)
