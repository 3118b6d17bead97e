#include "TextField.h"

#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QLoggingCategory>
#include <QVariant>

#include <algorithm>
#include <climits>
#include <functional>

namespace platform {

namespace {

// Every text a field is given, for diagnosing a window from outside; off unless
// QT_LOGGING_RULES="fisheye.platform.textfield.debug=true".
Q_LOGGING_CATEGORY(textFieldLog, "fisheye.platform.textfield", QtInfoMsg)

// The field's state lives on the label itself, so every handle of the same
// label sees the same field.
constexpr const char* kStringValue = "platformStringValue";
constexpr const char* kMaximumLines = "platformMaximumNumberOfLines";
constexpr const char* kLineBreakMode = "platformLineBreakMode";
constexpr const char* kTruncatesLastLine = "platformTruncatesLastVisibleLine";

const QString kEllipsis = QStringLiteral("\u2026");

// Whether `text` fits the label at `width`: within `maxLines` lines when the
// label wraps, on one line when it does not.
bool fits(const QLabel& label, const QString& text, int maxLines, int width) {
    const QFontMetrics metrics(label.font());
    if (!label.wordWrap()) {
        return metrics.horizontalAdvance(text) <= width;
    }
    const QRect bounds = metrics.boundingRect(QRect(0, 0, width, INT_MAX), Qt::TextWordWrap, text);
    const int lineHeight = std::max(1, metrics.lineSpacing());
    return (bounds.height() + lineHeight - 1) / lineHeight <= maxLines;
}

// `keep` characters of `text` around an ellipsis placed as `mode` says.
QString truncated(const QString& text, int keep, LineBreakMode mode) {
    switch (mode) {
        case LineBreakMode::ByTruncatingHead:
            return kEllipsis + text.right(keep);
        case LineBreakMode::ByTruncatingMiddle:
            return text.left((keep + 1) / 2) + kEllipsis + text.right(keep / 2);
        default:
            return text.left(keep) + kEllipsis;
    }
}

// The longest truncation of `text` that fits `maxLines` lines at `width`.
QString fitted(const QLabel& label, const QString& text, int maxLines, int width, LineBreakMode mode) {
    if (fits(label, text, maxLines, width)) {
        return text;
    }
    int low = 0;
    int high = int(text.size()) - 1;
    while (low < high) {
        const int middle = (low + high + 1) / 2;
        if (fits(label, truncated(text, middle, mode), maxLines, width)) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    return truncated(text, low, mode);
}

// Re-cuts the label's text whenever the label changes size.
class ResizeWatcher : public QObject {
public:
    ResizeWatcher(QLabel* label, std::function<void()> relayout) : QObject(label), relayout_(std::move(relayout)) {
        label->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize) {
            relayout_();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> relayout_;
};

constexpr const char* kWatcherName = "platformTextFieldResizeWatcher";

}  // namespace

TextField::TextField(QLabel* label) : label_(label) {
    if (label != nullptr && label->findChild<QObject*>(kWatcherName, Qt::FindDirectChildrenOnly) == nullptr) {
        if (!label->property(kStringValue).isValid()) {
            label->setProperty(kStringValue, label->text());
        }
        QPointer<QLabel> weak(label);
        auto* watcher = new ResizeWatcher(label, [weak] { TextField(weak.data()).relayout(); });
        watcher->setObjectName(kWatcherName);
    }
}

std::string TextField::stringValue() const {
    return label_ ? label_->property(kStringValue).toString().toStdString() : std::string();
}

void TextField::setStringValue(const std::string& text) {
    if (!label_) return;
    label_->setProperty(kStringValue, QString::fromStdString(text));
    qCDebug(textFieldLog).noquote() << label_->objectName() << QString::fromStdString(text);
    relayout();
}

int TextField::maximumNumberOfLines() const { return label_ ? label_->property(kMaximumLines).toInt() : 0; }

void TextField::setMaximumNumberOfLines(int lines) {
    if (!label_) return;
    label_->setProperty(kMaximumLines, std::max(0, lines));
    relayout();
}

LineBreakMode TextField::lineBreakMode() const {
    if (!label_) return LineBreakMode::ByWordWrapping;
    return static_cast<LineBreakMode>(label_->property(kLineBreakMode).toInt());
}

void TextField::setLineBreakMode(LineBreakMode mode) {
    if (!label_) return;
    label_->setProperty(kLineBreakMode, static_cast<int>(mode));
    relayout();
}

bool TextField::truncatesLastVisibleLine() const { return label_ && label_->property(kTruncatesLastLine).toBool(); }

void TextField::setTruncatesLastVisibleLine(bool truncates) {
    if (!label_) return;
    label_->setProperty(kTruncatesLastLine, truncates);
    relayout();
}

std::string TextField::displayedText() const { return label_ ? label_->text().toStdString() : std::string(); }

void TextField::relayout() const {
    if (!label_) return;
    const QString text = label_->property(kStringValue).toString();
    const int maxLines = maximumNumberOfLines();
    LineBreakMode mode = lineBreakMode();
    const bool wraps = mode == LineBreakMode::ByWordWrapping || mode == LineBreakMode::ByCharWrapping;
    if (wraps && truncatesLastVisibleLine()) {
        mode = LineBreakMode::ByTruncatingTail;
    }
    const bool truncates = mode == LineBreakMode::ByTruncatingHead || mode == LineBreakMode::ByTruncatingTail ||
                           mode == LineBreakMode::ByTruncatingMiddle;
    const int width = label_->contentsRect().width() - 2 * std::max(0, label_->margin());
    const bool unlimited = label_->wordWrap() && maxLines == 0;
    if (unlimited || !truncates || width <= 0 || text.isEmpty()) {
        label_->setText(text);
        return;
    }
    label_->setText(fitted(*label_, text, maxLines, width, mode));
}

}  // namespace platform
