#pragma once

// The lines that a label draws of its text, as a person sees them.

#include <QLabel>
#include <QStringList>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <algorithm>

namespace test_support {

// The width that the label's text is laid out in.
inline qreal textWidth(const QLabel& label) { return label.contentsRect().width() - 2 * label.margin(); }

// The label's text laid out as a QLabel lays out plain text (a text document
// without margin at the label's width), line by line.
struct DrawnLines {
    QStringList lines;
    qreal widest = 0;
    qreal height = 0;
};

inline DrawnLines drawnLines(const QLabel& label) {
    QTextDocument document;
    document.setDefaultFont(label.font());
    document.setDocumentMargin(0);
    QTextOption option = document.defaultTextOption();
    option.setWrapMode(label.wordWrap() ? QTextOption::WordWrap : QTextOption::ManualWrap);
    document.setDefaultTextOption(option);
    document.setPlainText(label.text());
    document.setTextWidth(textWidth(label));
    DrawnLines drawn;
    drawn.height = document.size().height();  // lays the document out
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const QTextLayout* layout = block.layout();
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            drawn.lines << block.text().mid(line.textStart(), line.textLength());
            drawn.widest = std::max(drawn.widest, line.naturalTextWidth());
        }
    }
    return drawn;
}

}  // namespace test_support
