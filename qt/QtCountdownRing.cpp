#include "qt/QtCountdownRing.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPalette>
#include <algorithm>
#include <cmath>

namespace zel::qt {

CountdownRing::CountdownRing(QWidget* parent) : QLabel(parent) {
    setAlignment(Qt::AlignCenter);
}

int CountdownRing::secondsShown() const {
    QString digits = text();
    digits.remove(QLatin1Char('"'));
    bool ok = false;
    const int seconds = digits.trimmed().toInt(&ok);
    return ok ? seconds : -1;
}

double CountdownRing::fractionLeft() const {
    const int seconds = secondsShown();
    return seconds < 0 ? 0.0 : std::clamp(seconds / double(kStepSeconds), 0.0, 1.0);
}

bool CountdownRing::warning() const {
    const int seconds = secondsShown();
    return seconds >= 0 && seconds <= kWarningSeconds;
}

QColor CountdownRing::ringColour(const QPalette& palette, bool warning) {
    const QColor highlight = palette.color(QPalette::Highlight);
    if (!warning) {
        return highlight;
    }
    // A red as light as the highlight, at least as far from the window as the text is.
    const bool darkWindow = palette.color(QPalette::Window).lightnessF() < 0.5;
    return QColor::fromHslF(0.0f, 0.75f, darkWindow ? 0.62f : 0.42f);
}

void CountdownRing::paintEvent(QPaintEvent* event) {
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const qreal side = std::min(width(), height());
        const qreal pen = std::max<qreal>(3.0, side / 14.0);
        const QRectF ring((width() - side) / 2 + pen / 2, (height() - side) / 2 + pen / 2,
                          side - pen, side - pen);
        // The track: the palette's mid tone, then the part of the step that is left over it,
        // from twelve o'clock counterclockwise as time runs out.
        painter.setPen(QPen(palette().color(QPalette::Midlight), pen, Qt::SolidLine, Qt::FlatCap));
        painter.drawEllipse(ring);
        const double left = fractionLeft();
        if (left > 0) {
            painter.setPen(
                QPen(ringColour(palette(), warning()), pen, Qt::SolidLine, Qt::RoundCap));
            painter.drawArc(ring, 90 * 16, static_cast<int>(std::lround(left * 360 * 16)));
        }
    }
    QLabel::paintEvent(event);
}

}  // namespace zel::qt
