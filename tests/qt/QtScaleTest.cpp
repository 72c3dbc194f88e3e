// At QT_SCALE_FACTOR=2 (set for this process before its QApplication) and in both languages, no
// text of the forms is clipped at the window's default size: each label and button is at least as
// large as its text needs (a button as its size hint, which holds its text and its margins), a
// wrapped label as tall as its lines.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QTranslator>
#include <cstdlib>
#include <memory>

#include "core/ProcessValues.h"
#include "qt/QtFace.h"
#include "screens/ZelBindPhoneViewController.h"
#include "screens/ZelPassViewController.h"
#include "screens/ZelReplacePhoneViewController.h"
#include "tests/qt/QtTestApp.h"
#include "tests/service/ServiceTestPlatform.h"
#include "tests/support/RawHttpServer.h"

namespace zel::test {
namespace {

// Before main, so before the test environment makes the QApplication.
[[maybe_unused]] const int kTwiceTheScale = ::setenv("QT_SCALE_FACTOR", "2", 1);

// What of `top`'s shown labels and buttons is smaller than its text.
std::vector<std::string> clipped(QWidget* top) {
    std::vector<std::string> found;
    for (QLabel* label : top->findChildren<QLabel*>()) {
        if (!label->isVisible() || label->text().isEmpty() || !label->pixmap().isNull()) {
            continue;
        }
        const QFontMetrics metrics(label->font());
        const bool fits = label->wordWrap()
                              ? label->height() >= label->heightForWidth(label->width())
                              : label->width() >= metrics.horizontalAdvance(label->text()) &&
                                    label->height() >= metrics.height();
        if (!fits) {
            found.push_back(label->objectName().toStdString() + " \"" +
                            label->text().toStdString() + "\"");
        }
    }
    for (QAbstractButton* button : top->findChildren<QAbstractButton*>()) {
        if (!button->isVisible() || button->text().isEmpty()) {
            continue;
        }
        const QFontMetrics metrics(button->font());
        const QSize hint = button->sizeHint();
        if (button->width() < hint.width() || button->height() < hint.height() ||
            hint.width() < metrics.horizontalAdvance(button->text()) + metrics.averageCharWidth()) {
            found.push_back(button->objectName().toStdString() + " \"" +
                            button->text().toStdString() + "\"");
        }
    }
    return found;
}

template <typename Screen>
std::vector<std::string> clippedOn() {
    DeadPort nowhere;
    ServiceTestPlatform platform;
    platform.settings.serviceHost = nowhere.host();
    platform.settings.storeHost = nowhere.host();
    qt::QtFace face(platform.clock);
    Screen screen;
    screen.loadViewIfNeeded();
    QWidget* top = qt::QtForm::widgetOf(screen);
    if (top == nullptr) {
        return {"(no form)"};
    }
    if constexpr (std::is_same_v<Screen, ZelPassViewController>) {
        // The code and the next code as the screen shows them in the last 10 s.
        screen.lblPass->setText("8 8 8 8 8 8 ");
        screen.lblNextPass->setText("下一个 8 8 8 8 8 8 ");
        screen.lblNextPass->setHidden(false);
        screen.lblTime->setText("60\"");
    }
    top->resize(420, 292);  // the window's default, less its tab bar
    top->show();
    (void)processEventsUntil([top] { return top->isVisible(); }, 2000);
    QCoreApplication::processEvents();
    std::vector<std::string> found = clipped(top);
    top->hide();
    return found;
}

TEST(QtScaleTest, NoTextIsClippedAtTwiceTheScaleInEitherLanguage) {
    ASSERT_EQ(qApp->devicePixelRatio(), 2.0);
    process::resetForTests();
    QTranslator english;
    ASSERT_TRUE(english.load(QStringLiteral(":/i18n/zeltoken_en.qm")));
    for (const bool inEnglish : {false, true}) {
        SCOPED_TRACE(inEnglish ? "English" : "Chinese");
        if (inEnglish) {
            ASSERT_TRUE(QCoreApplication::installTranslator(&english));
        }
        for (const auto& [name, found] :
             {std::pair{"password", clippedOn<ZelPassViewController>()},
              std::pair{"bind phone", clippedOn<ZelBindPhoneViewController>()},
              std::pair{"replace phone", clippedOn<ZelReplacePhoneViewController>()}}) {
            std::string all;
            for (const auto& what : found) {
                all += what + "; ";
            }
            EXPECT_TRUE(found.empty()) << name << ": " << all;
        }
        QCoreApplication::removeTranslator(&english);
    }
    process::resetForTests();
}

}  // namespace
}  // namespace zel::test
