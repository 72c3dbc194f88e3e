#pragma once
// The Qt side of the widget tests: one QApplication for the test executable (made before the
// first test runs, offscreen), and helpers that run the real event loop until a condition holds,
// with a bound on the real time spent, never a sleep.
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

class QFont;
class QLabel;
class QMessageBox;

namespace zel::test {

// Processes events until `done()` answers true or `timeoutMs` have passed; returns done().
bool processEventsUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// The newest alert on screen once one is; nullptr when none came within `timeoutMs`.
QMessageBox* waitForAlert(int timeoutMs = 5000);
// The newest success banner once one is on screen; nullptr after `timeoutMs`.
QLabel* waitForBanner(int timeoutMs = 5000);
// The button titles of a presented alert, in the alert's order.
QStringList alertButtons(QMessageBox* box);
// Clicks the button titled `title`; false when there is none.
bool clickAlertButton(QMessageBox* box, const QString& title);
// Whether the ten digits of `font` are all one width (a code that does not shift as they change).
bool evenFigures(const QFont& font);

// Closes every alert on screen without telling their delegates (test tear-down).
void dismissAlerts();

}  // namespace zel::test
