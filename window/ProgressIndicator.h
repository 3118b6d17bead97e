#pragma once

#include <QPointer>

#include <QProgressBar>

namespace platform {

// A determinate progress bar of a window (NSProgressIndicator) with a double
// range and value, shown by a QProgressBar that the window owns. Values outside
// the range are kept as given and drawn at the nearer end. The handle does not
// own the bar: once it is gone every setter does nothing.
class ProgressIndicator {
public:
    ProgressIndicator() = default;
    explicit ProgressIndicator(QProgressBar* bar);

    QProgressBar* bar() const { return bar_.data(); }
    explicit operator bool() const { return !bar_.isNull(); }

    double minValue() const;
    void setMinValue(double value);
    double maxValue() const;
    void setMaxValue(double value);
    double doubleValue() const;
    void setDoubleValue(double value);

private:
    void redraw();

    QPointer<QProgressBar> bar_;
};

}  // namespace platform
