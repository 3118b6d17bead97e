/*
 * Holds a colour as four doubles with a few named presets, compares them component by component
 * exactly, and converts to QColor in its source file.
 */
#pragma once

// A forward declaration is enough here because only the source file builds a QColor.
class QColor;

namespace platform {

// An opaque-or-not RGB colour with components in 0..1 (NSColor).
class Color {
public:
    // Components are stored as given, with no clamping to 0..1; alpha defaults to 1, fully opaque.
    Color(double red, double green, double blue, double alpha = 1.0)
        : red_(red), green_(green), blue_(blue), alpha_(alpha) {}

    static Color greenColor() { return {0.0, 1.0, 0.0}; }
    static Color blackColor() { return {0.0, 0.0, 0.0}; }
    static Color redColor() { return {1.0, 0.0, 0.0}; }

    double redComponent() const { return red_; }
    double greenComponent() const { return green_; }
    double blueComponent() const { return blue_; }
    double alphaComponent() const { return alpha_; }

    QColor toQColor() const;

    bool operator==(const Color& other) const {
        return red_ == other.red_ && green_ == other.green_ && blue_ == other.blue_ && alpha_ == other.alpha_;
    }
    bool operator!=(const Color& other) const { return !(*this == other); }

private:
    double red_;
    double green_;
    double blue_;
    double alpha_;
};

}  // namespace platform
