/*
 * Maps the Button handle onto its QAbstractButton and keeps an attributed title in a dynamic
 * widget property so it can be read back unchanged; every method first checks that the widget
 * still exists.
 */
#include "Button.h"

#include <QAbstractButton>
#include <QPalette>
#include <QVariant>

namespace platform {

namespace {

constexpr const char* kAttributedTitle = "platformAttributedTitle";

}  // namespace

std::string Button::title() const { return button_ ? button_->text().toStdString() : std::string(); }

void Button::setTitle(const std::string& title) {
    if (!button_) return;
    // Clears the stored attributed title and resets font and palette, so a plain title drops any
    // earlier attributed styling.
    button_->setProperty(kAttributedTitle, QVariant());
    button_->setFont(QFont());
    button_->setPalette(QPalette());
    button_->setText(QString::fromStdString(title));
}

MutableAttributedString Button::attributedTitle() const {
    if (!button_) return {};
    const QVariant stored = button_->property(kAttributedTitle);
    if (stored.canConvert<MutableAttributedString>()) {
        return stored.value<MutableAttributedString>();
    }
    // With no stored attributed title, the widget's text comes back with empty attributes.
    return MutableAttributedString(title(), {});
}

void Button::setAttributedTitle(const MutableAttributedString& title) {
    if (!button_) return;
    button_->setProperty(kAttributedTitle, QVariant::fromValue(title));
    button_->setText(QString::fromStdString(title.string()));
    // Only a font or colour the title carries is applied; a missing attribute leaves the widget's
    // current one in place.
    if (title.attributes().font) {
        button_->setFont(title.attributes().font->qFont());
    }
    if (title.attributes().foregroundColor) {
        QPalette palette = button_->palette();
        const QColor colour = title.attributes().foregroundColor->toQColor();
        palette.setColor(QPalette::ButtonText, colour);
        palette.setColor(QPalette::WindowText, colour);
        button_->setPalette(palette);
    }
}

bool Button::isEnabled() const { return button_ && button_->isEnabled(); }

void Button::setEnabled(bool enabled) {
    if (button_) button_->setEnabled(enabled);
}

}  // namespace platform
