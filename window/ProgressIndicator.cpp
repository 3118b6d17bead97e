/*
 * Keeps min, max and value as double dynamic properties on the QProgressBar and maps them onto the
 * bar's fixed integer range 0..kSteps; every setter redraws from all three.
 */
#include "ProgressIndicator.h"

#include <QProgressBar>
#include <QVariant>

#include <algorithm>
#include <cmath>

namespace platform {

namespace {

// The bar's own integer scale; fine enough for a bar a few thousand pixels wide.
constexpr int kSteps = 10000;

constexpr const char* kMin = "platformMinValue";
constexpr const char* kMax = "platformMaxValue";
constexpr const char* kValue = "platformDoubleValue";

// An unset property yields the fallback, which gives the defaults 0, 100 and 0.
double property(const QProgressBar* bar, const char* name, double fallback) {
    const QVariant value = bar->property(name);
    return value.isValid() ? value.toDouble() : fallback;
}

}  // namespace

ProgressIndicator::ProgressIndicator(QProgressBar* bar) : bar_(bar) {
    if (bar != nullptr) {
        bar->setRange(0, kSteps);
    }
}

double ProgressIndicator::minValue() const { return bar_ ? property(bar_, kMin, 0.0) : 0.0; }

void ProgressIndicator::setMinValue(double value) {
    if (!bar_) return;
    bar_->setProperty(kMin, value);
    redraw();
}

double ProgressIndicator::maxValue() const { return bar_ ? property(bar_, kMax, 100.0) : 0.0; }

void ProgressIndicator::setMaxValue(double value) {
    if (!bar_) return;
    bar_->setProperty(kMax, value);
    redraw();
}

double ProgressIndicator::doubleValue() const { return bar_ ? property(bar_, kValue, 0.0) : 0.0; }

void ProgressIndicator::setDoubleValue(double value) {
    if (!bar_) return;
    bar_->setProperty(kValue, value);
    redraw();
}

void ProgressIndicator::redraw() {
    const double low = minValue();
    const double span = maxValue() - low;
    // An empty or inverted range shows an empty bar; with min 0, max 200 and value 50 the share is
    // 0.25 and the bar gets 2500.
    const double share = span > 0.0 ? (doubleValue() - low) / span : 0.0;
    // A NaN share, such as from a NaN value, shows empty; other shares are clamped, so 250 of 200
    // fills the bar.
    const double clamped = std::isnan(share) ? 0.0 : std::clamp(share, 0.0, 1.0);
    bar_->setValue(static_cast<int>(std::lround(clamped * kSteps)));
}

}  // namespace platform
