#pragma once

#include <string>

#include <QPointer>

#include "AttributedString.h"

#include <QAbstractButton>

namespace platform {

// A push button of a window (NSButton), shown by a button widget that the window
// owns. The handle does not own it: once it is gone every setter does nothing
// and every getter returns its default.
class Button {
public:
    Button() = default;
    explicit Button(QAbstractButton* button) : button_(button) {}

    QAbstractButton* widget() const { return button_.data(); }
    explicit operator bool() const { return !button_.isNull(); }

    // The plain text of the title.
    std::string title() const;
    // A plain title: the widget's own font and colours.
    void setTitle(const std::string& title);

    // The title last set with setAttributedTitle, or the plain title without
    // attributes.
    MutableAttributedString attributedTitle() const;
    // Shows the title's text in its font and colour. A push button draws its
    // title centred; other alignments are kept with the title only.
    void setAttributedTitle(const MutableAttributedString& title);

    bool isEnabled() const;
    void setEnabled(bool enabled);

private:
    QPointer<QAbstractButton> button_;
};

}  // namespace platform
