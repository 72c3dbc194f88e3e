// The desktop app's English translation: the compiled-in .qm holds every entry of the catalogue
// the command line uses, the forms and the screens' texts follow it once it is installed, and
// without it (every locale but English) they are the Chinese texts.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>
#include <QTabWidget>
#include <QTranslator>
#include <memory>

#include "app/MainStoryboard.h"
#include "platform/Locale.h"
#include "qt/QtConventions.h"
#include "qt/QtFace.h"
#include "qt/QtTranslation.h"
#include "qt/QtTray.h"
#include "qt/QtViews.h"
#include "screens/ZelBindPhoneViewController.h"
#include "screens/ZelPassViewController.h"
#include "tests/qt/QtTestApp.h"
#include "tests/service/ServiceTestPlatform.h"
#include "tests/support/RawHttpServer.h"

namespace zel::test {
namespace {

// The title of `button` on a new `Screen` built by the Qt face, in the language of this moment.
template <typename Screen>
QString buttonText(const char* button) {
    DeadPort nowhere;  // the screens' requests go where nothing answers
    ServiceTestPlatform platform;
    platform.settings.serviceHost = nowhere.host();
    platform.settings.storeHost = nowhere.host();
    qt::QtFace face(platform.clock);
    Screen screen;
    screen.loadViewIfNeeded();
    QWidget* top = qt::QtForm::widgetOf(screen);
    auto* widget =
        top != nullptr ? top->findChild<QAbstractButton*>(QString::fromUtf8(button)) : nullptr;
    return widget != nullptr ? widget->text() : QStringLiteral("(no button)");
}

QString tabText(int index) {
    ServiceTestPlatform platform;
    qt::QtFace face(platform.clock);
    auto mainView = makeMainView();
    mainView->loadViewIfNeeded();
    auto* tabs = qobject_cast<QTabWidget*>(qt::QtForm::widgetOf(*mainView));
    return tabs != nullptr ? tabs->tabText(index) : QStringLiteral("(no tabs)");
}

TEST(QtTranslation, TheCompiledTranslationHoldsTheWholeCatalogue) {
    QTranslator english;
    ASSERT_TRUE(english.load(QStringLiteral(":/i18n/zeltoken_en.qm")));
    ASSERT_FALSE(i18n::englishCatalogue().empty());
    for (const i18n::CatalogueEntry& entry : i18n::englishCatalogue()) {
        EXPECT_EQ(english.translate(entry.context, entry.source).toStdString(), entry.english)
            << entry.context << ": " << entry.source;
    }
}

TEST(QtTranslation, FormsAndAlertsAreEnglishOnlyWithTheTranslator) {
    // This process runs under a C locale: nothing is installed, every text is Chinese.
    EXPECT_FALSE(qt::installTranslation(*QCoreApplication::instance()));
    EXPECT_EQ(buttonText<ZelPassViewController>("RefrestOtp"), QStringLiteral("校准"));
    EXPECT_EQ(buttonText<ZelBindPhoneViewController>("BtnSendCode"), QStringLiteral("获取验证码"));
    EXPECT_EQ(tabText(0), QStringLiteral("动态密码"));
    EXPECT_EQ(qt::translatedText("校准成功"), QStringLiteral("校准成功"));

    QTranslator english;
    ASSERT_TRUE(english.load(QStringLiteral(":/i18n/zeltoken_en.qm")));
    ASSERT_TRUE(QCoreApplication::installTranslator(&english));
    EXPECT_EQ(buttonText<ZelPassViewController>("RefrestOtp"), QStringLiteral("Calibrate"));
    EXPECT_EQ(buttonText<ZelBindPhoneViewController>("BtnSendCode"), QStringLiteral("Get code"));
    EXPECT_EQ(tabText(0), QStringLiteral("Password"));
    EXPECT_EQ(qt::translatedText("校准成功"), QStringLiteral("Calibration succeeded"));
    EXPECT_EQ(qt::translatedText("OK"), QStringLiteral("OK"));
    QCoreApplication::removeTranslator(&english);
    EXPECT_EQ(qt::translatedText("校准成功"), QStringLiteral("校准成功"));
}

// Every text of the desktop face's own (not in the command line's catalogue) has its English.
TEST(QtTranslation, TheFacesOwnTextsHaveTheirEnglish) {
    QTranslator english;
    ASSERT_TRUE(english.load(QStringLiteral(":/i18n/zeltoken_en.qm")));
    for (const char* text : {qt::QtTray::kTooltip, qt::QtTray::kUnbound, qt::QtTray::kOpen,
                             qt::QtTray::kCopy, qt::QtTray::kQuit, qt::QtWebView::kLocalCopyNote,
                             qt::QtUrlOpener::kNoHandlerText, qt::kCopyFailedText}) {
        const QString translated = english.translate(i18n::kCodeContext, text);
        EXPECT_FALSE(translated.isEmpty()) << text << " has no English";
        EXPECT_NE(translated, QString::fromUtf8(text)) << text;
    }
    // The copy's feedback is the password form's text, capitalised as a text of its own.
    ASSERT_TRUE(QCoreApplication::installTranslator(&english));
    EXPECT_EQ(qt::copiedText(), QStringLiteral("Copied"));
    QCoreApplication::removeTranslator(&english);
    EXPECT_EQ(qt::copiedText(), QStringLiteral("已复制"));
}

}  // namespace
}  // namespace zel::test
