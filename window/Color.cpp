/*
 * Converts a Color to a QColor by passing its four components to QColor::fromRgbF.
 */
#include "Color.h"

#include <QColor>

namespace platform {

QColor Color::toQColor() const { return QColor::fromRgbF(float(red_), float(green_), float(blue_), float(alpha_)); }

}  // namespace platform
