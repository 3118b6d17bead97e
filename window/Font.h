#pragma once

#include <QFont>

namespace platform {

// A font of the desktop (NSFont). Needs the GUI application to exist.
class Font {
public:
    // The application's default font at `pointSize` points.
    static Font systemFontOfSize(double pointSize);

    double pointSize() const { return font_.pointSizeF(); }
    const QFont& qFont() const { return font_; }

    bool operator==(const Font& other) const { return font_ == other.font_; }

private:
    explicit Font(QFont font) : font_(std::move(font)) {}

    QFont font_;
};

}  // namespace platform
