#pragma once

#include <string>

#include <QPointer>

#include <QLabel>

namespace platform {

// How text that does not fit is broken or cut (NSLineBreakMode, same numbers).
enum class LineBreakMode {
    ByWordWrapping = 0,
    ByCharWrapping = 1,
    ByClipping = 2,
    ByTruncatingHead = 3,
    ByTruncatingTail = 4,
    ByTruncatingMiddle = 5,
};

// A non-editable text field of a window (NSTextField used as a label), shown by
// a QLabel that the window owns. The handle does not own the label: once the
// label is gone every setter does nothing and every getter returns its default.
//
// The field keeps its whole text and gives the label that text as explicit
// lines, each within the label's current width, cut again whenever the label
// is resized:
//  - a label with word wrap (the cell wraps) breaks the text at word
//    boundaries, and inside a piece too wide for a line; beyond the maximum
//    number of lines the text loses its head, middle or tail as the
//    line-break mode says (a middle cut keeps the last path component whole
//    when it can), or the tail with the last-line truncation, and is clipped
//    otherwise;
//  - a label without word wrap shows each paragraph on one line, elided as the
//    line-break mode says.
// Where text is cut, the label's tooltip holds the whole text. The storyboard
// may give a label its line-break mode as the dynamic property "lineBreakMode"
// (a LineBreakMode number). A label whose text is cut to its width should not
// take its width from that text (horizontal size policy Ignored).
class TextField {
public:
    TextField() = default;
    explicit TextField(QLabel* label);

    QLabel* label() const { return label_.data(); }
    explicit operator bool() const { return !label_.isNull(); }

    std::string stringValue() const;
    void setStringValue(const std::string& text);

    // 0: no limit.
    int maximumNumberOfLines() const;
    void setMaximumNumberOfLines(int lines);

    LineBreakMode lineBreakMode() const;
    void setLineBreakMode(LineBreakMode mode);

    bool truncatesLastVisibleLine() const;
    void setTruncatesLastVisibleLine(bool truncates);

    // The text the label shows at present.
    std::string displayedText() const;

private:
    void relayout() const;

    QPointer<QLabel> label_;
};

}  // namespace platform
