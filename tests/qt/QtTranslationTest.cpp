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

#include "platform/Locale.h"
#include "qt/QtTranslation.h"
#include "qt/QtViewFactory.h"
#include "tests/qt/QtTestApp.h"

namespace zel::test {
namespace {

QString buttonText(const char* form, const char* button) {
    std::unique_ptr<QWidget> root(qt::QtViewFactory::buildForm(form, nullptr));
    if (root == nullptr) {
        return QStringLiteral("(no form)");
    }
    auto* widget = root->findChild<QAbstractButton*>(QString::fromUtf8(button));
    return widget != nullptr ? widget->text() : QStringLiteral("(no button)");
}

QString tabText(int index) {
    std::unique_ptr<QWidget> root(qt::QtViewFactory::buildForm("mainView", nullptr));
    auto* tabs = qobject_cast<QTabWidget*>(root.get());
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
    EXPECT_EQ(buttonText("ZelPassViewController", "RefrestOtp"), QStringLiteral("校准"));
    EXPECT_EQ(buttonText("ZelBindPhoneViewController", "BtnSendCode"),
              QStringLiteral("获取验证码"));
    EXPECT_EQ(tabText(0), QStringLiteral("动态密码"));
    EXPECT_EQ(qt::translatedText("校准成功"), QStringLiteral("校准成功"));

    QTranslator english;
    ASSERT_TRUE(english.load(QStringLiteral(":/i18n/zeltoken_en.qm")));
    ASSERT_TRUE(QCoreApplication::installTranslator(&english));
    EXPECT_EQ(buttonText("ZelPassViewController", "RefrestOtp"), QStringLiteral("Calibrate"));
    EXPECT_EQ(buttonText("ZelBindPhoneViewController", "BtnSendCode"), QStringLiteral("Get code"));
    EXPECT_EQ(tabText(0), QStringLiteral("Password"));
    EXPECT_EQ(qt::translatedText("校准成功"), QStringLiteral("Calibration succeeded"));
    EXPECT_EQ(qt::translatedText("OK"), QStringLiteral("OK"));
    QCoreApplication::removeTranslator(&english);
    EXPECT_EQ(qt::translatedText("校准成功"), QStringLiteral("校准成功"));
}

}  // namespace
}  // namespace zel::test
