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
// The field keeps its whole text; what the label shows is that text cut to the
// maximum number of lines at the label's current width, as the line-break mode
// and the last-line truncation say, and it is cut again whenever the label is
// resized.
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
