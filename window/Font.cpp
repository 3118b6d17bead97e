/*
 * Builds a system font by resizing the application's default QFont.
 */
#include "Font.h"

#include <QGuiApplication>

namespace platform {

Font Font::systemFontOfSize(double pointSize) {
    QFont font = QGuiApplication::font();
    font.setPointSizeF(pointSize);
    return Font(font);
}

}  // namespace platform
