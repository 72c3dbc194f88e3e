/*
 * Runs one offscreen QApplication for the whole test process and gives the tests helpers that
 * drive its event loop. The environment is registered during static initialisation, so the
 * application exists only while tests run and the helpers must be called from there. The waits for
 * alerts and banners share one polling loop and read the lists of visible boxes kept by
 * QtAlertPresenter. A test waits for a box, reads or clicks its buttons, then dismisses what is
 * left.
 */
#include "tests/qt/QtTestApp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QFontMetricsF>
#include <QLabel>
#include <QMessageBox>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "qt/QtAlertPresenter.h"

// Process-lifetime caches of the toolkit's own dependencies (font configuration, the web engine's
// threads, GLib's singletons) are never freed; they are not the project's leaks.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so.1\n"
           "leak:libQt6WebEngineCore.so.6\n"
           "leak:libglib-2.0.so.0\n"
           "leak:libgio-2.0.so.0\n";
}

// The web engine frees some of its own objects through a base of another size (its allocator
// allows it); the check would stop every test that shows the help page.
extern "C" const char* __asan_default_options() {
    return "new_delete_type_mismatch=0";
}

namespace zel::test {

namespace {

class QtApplicationEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        // A private runtime folder keeps Qt from warning about (or using) the user's.
        runtimeDir_ =
            std::filesystem::temp_directory_path() / ("zel-qt-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(runtimeDir_);
        std::filesystem::permissions(runtimeDir_, std::filesystem::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
        if (::geteuid() == 0) {
            ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
        }
        // Qt reads the variables above while constructing the application, so they must be set
        // first.
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override {
        // The application goes before its runtime folder is removed, while gtest is still in
        // control rather than in static destruction.
        app_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(runtimeDir_, ignored);
    }

private:
    // QApplication keeps a reference to argc and uses argv for its whole life, so these members
    // are declared before app_ and outlive it.
    int argc_ = 1;
    char name_[16] = "zel-qt-test";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
    std::filesystem::path runtimeDir_;
};

[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

}  // namespace

bool processEventsUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (!done()) {
        if (elapsed.elapsed() > timeoutMs) {
            return done();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents alone does not run deletions posted by deleteLater at this loop level, so
        // they are delivered here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

QMessageBox* waitForAlert(int timeoutMs) {
    if (!processEventsUntil([] { return !qt::QtAlertPresenter::visibleAlerts().empty(); },
                            timeoutMs)) {
        return nullptr;
    }
    return qt::QtAlertPresenter::visibleAlerts().back();
}

QLabel* waitForBanner(int timeoutMs) {
    if (!processEventsUntil([] { return !qt::QtAlertPresenter::visibleBanners().empty(); },
                            timeoutMs)) {
        return nullptr;
    }
    return qt::QtAlertPresenter::visibleBanners().back();
}

QStringList alertButtons(QMessageBox* box) {
    QList<QAbstractButton*> buttons = box->buttons();
    // Compared as numbers, so index 10 follows 9; a button without the property counts as 0.
    std::sort(buttons.begin(), buttons.end(), [](QAbstractButton* a, QAbstractButton* b) {
        return a->property(qt::QtAlertPresenter::kIndexProperty).toLongLong() <
               b->property(qt::QtAlertPresenter::kIndexProperty).toLongLong();
    });
    QStringList titles;
    for (QAbstractButton* button : buttons) {
        titles << button->text();
    }
    return titles;
}

bool clickAlertButton(QMessageBox* box, const QString& title) {
    for (QAbstractButton* button : box->buttons()) {
        if (button->text() == title) {
            // The click runs its handlers before returning and may close the box, so the loop ends
            // without touching it again.
            button->click();
            return true;
        }
    }
    return false;
}

bool evenFigures(const QFont& font) {
    const QFontMetricsF metrics(font);
    const qreal zero = metrics.horizontalAdvance(QLatin1Char('0'));
    for (char digit = '1'; digit <= '9'; ++digit) {
        if (metrics.horizontalAdvance(QLatin1Char(digit)) != zero) {
            return false;
        }
    }
    // A font without digit widths would pass the loop with ten equal zeros.
    return zero > 0;
}

void dismissAlerts() {
    for (QMessageBox* box : qt::QtAlertPresenter::visibleAlerts()) {
        // Closing emits finished, so its receivers are disconnected first.
        QObject::disconnect(box, &QDialog::finished, nullptr, nullptr);
        box->close();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace zel::test
