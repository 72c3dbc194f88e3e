#pragma once
// The password screen's countdown (lblTime): a QLabel that keeps the screen's text ("N\"") and
// its accessible name ("N 秒"), and draws a ring around the text that empties over the code's
// minute, in the palette's highlight colour, and in a warning red in the last 10 s. The ring is
// this label's own painting: it adds nothing to the accessibility tree.
#include <QColor>
#include <QLabel>

class QPalette;

namespace zel::qt {

class CountdownRing final : public QLabel {
public:
    explicit CountdownRing(QWidget* parent = nullptr);

    // The seconds the text shows; -1 when it shows none.
    int secondsShown() const;
    // What is left of the step, 0 to 1 (the ring's filled part).
    double fractionLeft() const;
    // True in the last 10 s (the ring takes the warning colour).
    bool warning() const;

    // The ring's colour in `palette` with `warning` or not. Qt's palette has no warning role: the
    // warning colour is a red as light as the palette's highlight, so that it reads on the same
    // window colour the highlight is chosen for.
    static QColor ringColour(const QPalette& palette, bool warning);

    static constexpr int kStepSeconds = 60;
    static constexpr int kWarningSeconds = 10;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace zel::qt
