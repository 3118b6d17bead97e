#include "TextField.h"

#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QLoggingCategory>
#include <QStringList>
#include <QTextLayout>
#include <QVariant>

#include <algorithm>
#include <functional>

namespace platform {

namespace {

// Every text a field is given and the lines it shows of it, for diagnosing a
// window from outside; off unless
// QT_LOGGING_RULES="fisheye.platform.textfield.debug=true".
Q_LOGGING_CATEGORY(textFieldLog, "fisheye.platform.textfield", QtInfoMsg)

// The field's state lives on the label itself, so every handle of the same
// label sees the same field.
constexpr const char* kStringValue = "platformStringValue";
constexpr const char* kMaximumLines = "platformMaximumNumberOfLines";
// Also set by the storyboard, as the label's dynamic property.
constexpr const char* kLineBreakMode = "lineBreakMode";
constexpr const char* kTruncatesLastLine = "platformTruncatesLastVisibleLine";

const QString kEllipsis = QStringLiteral("\u2026");

// The lines of `text` as a wrapping label breaks them at `width`: at word
// boundaries, and inside a piece too wide for a line of its own (a path
// without blanks), which a plain word wrap would let run past the edge.
QStringList wrappedLines(const QString& text, const QFont& font, qreal width) {
    QStringList lines;
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
        if (paragraph.isEmpty()) {
            lines << QString();
            continue;
        }
        QTextLayout layout(paragraph, font);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            lines << paragraph.mid(line.textStart(), line.textLength());
        }
        layout.endLayout();
    }
    return lines;
}

// `count` characters from the start or the end of `text`, fewer where the
// last one would split a surrogate pair.
QString head(const QString& text, qsizetype count) {
    if (count > 0 && count < text.size() && text.at(count - 1).isHighSurrogate()) --count;
    return text.left(count);
}
QString tail(const QString& text, qsizetype count) {
    if (count > 0 && count < text.size() && text.at(text.size() - count).isLowSurrogate()) --count;
    return text.right(count);
}

// `keep` characters of `text` around an ellipsis placed as `mode` says. A
// middle cut keeps the text after the last "/" whole when it can, so that a
// path keeps its file name, yet leaves at least a third to the start.
QString truncated(const QString& text, qsizetype keep, LineBreakMode mode) {
    switch (mode) {
        case LineBreakMode::ByTruncatingHead:
            return kEllipsis + tail(text, keep);
        case LineBreakMode::ByTruncatingMiddle: {
            const qsizetype lastSlash = text.lastIndexOf(QLatin1Char('/'));
            const qsizetype fileName = lastSlash < 0 ? 0 : text.size() - lastSlash;
            const qsizetype end = std::clamp(fileName, keep / 2, keep - keep / 3);
            return head(text, keep - end) + kEllipsis + tail(text, end);
        }
        default:
            return head(text, keep) + kEllipsis;
    }
}

// The longest truncation of `text` that wraps into `maxLines` lines at `width`,
// as its lines.
QStringList fittedLines(const QString& text, const QFont& font, qreal width, int maxLines, LineBreakMode mode) {
    qsizetype low = 0;
    qsizetype high = text.size() - 1;
    while (low < high) {
        const qsizetype middle = (low + high + 1) / 2;
        if (wrappedLines(truncated(text, middle, mode), font, width).size() <= maxLines) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    return wrappedLines(truncated(text, low, mode), font, width);
}

Qt::TextElideMode elideModeOf(LineBreakMode mode) {
    switch (mode) {
        case LineBreakMode::ByTruncatingHead:
            return Qt::ElideLeft;
        case LineBreakMode::ByTruncatingMiddle:
            return Qt::ElideMiddle;
        case LineBreakMode::ByTruncatingTail:
            return Qt::ElideRight;
        default:
            return Qt::ElideNone;
    }
}

// The lines that `label` shows of `text` at `width`, each fitting the width,
// so that the label itself never has to break or clip one.
//  - A wrapping label breaks the text into lines; more than `maxLines` lines
//    (0: no limit) are cut as `mode` says, or dropped when it cuts nothing.
//  - A label that does not wrap shows one line per paragraph, each cut to the
//    width on its own as `mode` says, and at most `maxLines` of them.
QStringList shownLines(const QLabel& label, const QString& text, int maxLines, LineBreakMode mode, qreal width) {
    const QFont font = label.font();
    if (label.wordWrap()) {
        const QStringList lines = wrappedLines(text, font, width);
        if (maxLines == 0 || lines.size() <= maxLines) {
            return lines;
        }
        if (elideModeOf(mode) == Qt::ElideNone) {
            return lines.mid(0, maxLines);
        }
        return fittedLines(text, font, width, maxLines, mode);
    }
    QStringList lines = text.split(QLatin1Char('\n'));
    if (maxLines > 0 && lines.size() > maxLines) {
        lines = lines.mid(0, maxLines);
    }
    const Qt::TextElideMode elide = elideModeOf(mode);
    if (elide != Qt::ElideNone) {
        const QFontMetrics metrics(font);
        for (QString& line : lines) {
            line = metrics.elidedText(line, elide, int(width));
        }
    }
    return lines;
}

// Re-cuts the label's text whenever the label changes size or font.
class ResizeWatcher : public QObject {
public:
    ResizeWatcher(QLabel* label, std::function<void()> relayout) : QObject(label), relayout_(std::move(relayout)) {
        label->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize || event->type() == QEvent::FontChange) {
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
    LineBreakMode mode = lineBreakMode();
    if (elideModeOf(mode) == Qt::ElideNone && truncatesLastVisibleLine()) {
        mode = LineBreakMode::ByTruncatingTail;
    }
    const int width = label_->contentsRect().width() - 2 * std::max(0, label_->margin());
    if (width <= 0 || text.isEmpty()) {
        // Not laid out yet: the first resize cuts it.
        label_->setText(text);
        return;
    }
    const QStringList lines = shownLines(*label_, text, maximumNumberOfLines(), mode, width);
    const QString shown = lines.join(QLatin1Char('\n'));
    // The whole text stays at hand where the label shows less of it.
    const bool cut = lines.join(QString()) != QString(text).remove(QLatin1Char('\n'));
    label_->setToolTip(cut ? text : QString());
    if (shown != label_->text()) {
        label_->setText(shown);
        qCDebug(textFieldLog).noquote() << label_->objectName() << "shows"
                                        << QString(shown).replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    }
}

}  // namespace platform
