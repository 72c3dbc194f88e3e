// The window's built-in font: it becomes the application's font, its face draws every character
// of the catalogue (Chinese and English) and of the forms as they are built, its digits draw the
// code and the countdown, and a character outside it still finds a system font.
#include "qt/QtInterfaceFont.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QRawFont>
#include <QTabWidget>
#include <memory>

#include "app/MainStoryboard.h"
#include "platform/Locale.h"
#include "qt/QtFace.h"
#include "screens/ZelBindPhoneViewController.h"
#include "screens/ZelPassViewController.h"
#include "screens/ZelReplacePhoneViewController.h"
#include "tests/qt/QtTestApp.h"
#include "tests/service/ServiceTestPlatform.h"
#include "tests/support/RawHttpServer.h"

namespace zel::test {
namespace {

// The characters of `text` that `face` has no glyph for (blanks and line breaks aside).
QString missingFrom(const QRawFont& face, const QString& text) {
    QString missing;
    for (const char32_t c : text.toUcs4()) {
        if (c != U' ' && c != U'\n' && !face.supportsCharacter(c)) {
            missing += QString::fromUcs4(&c, 1);
        }
    }
    return missing;
}

// Every text a user reads in the widgets under `top`: labels, buttons, fields and their
// placeholders, tab titles.
QStringList shownTexts(QWidget* top) {
    QStringList texts;
    for (auto* label : top->findChildren<QLabel*>()) {
        texts << label->text();
    }
    for (auto* button : top->findChildren<QAbstractButton*>()) {
        texts << button->text() << button->toolTip();
    }
    for (auto* field : top->findChildren<QLineEdit*>()) {
        texts << field->placeholderText();
    }
    if (auto* tabs = qobject_cast<QTabWidget*>(top)) {
        for (int i = 0; i < tabs->count(); ++i) {
            texts << tabs->tabText(i);
        }
    }
    return texts;
}

class QtInterfaceFontTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!ZEL_UI_FONT_BUILT_IN) {
            return;
        }
        installed_ = qt::installInterfaceFont();
    }

    void SetUp() override {
        if (!ZEL_UI_FONT_BUILT_IN) {
            GTEST_SKIP() << "built without fonts-noto-cjk or fonttools: no built-in font";
        }
        platform_.settings.serviceHost = deadPort_.host();
        platform_.settings.storeHost = deadPort_.host();
    }

    static QRawFont face(bool bold = false) {
        QFont font(qt::interfaceFontFamily());
        font.setBold(bold);
        font.setPixelSize(16);
        return QRawFont::fromFont(font);
    }

    static inline bool installed_ = false;
    DeadPort deadPort_;
    ServiceTestPlatform platform_;
};

TEST_F(QtInterfaceFontTest, BecomesTheApplicationsFont) {
    ASSERT_TRUE(installed_);
    EXPECT_TRUE(QFile::exists(QStringLiteral(":/fonts/OFL.txt")));  // its licence travels with it
    EXPECT_EQ(QApplication::font().families().value(0), qt::interfaceFontFamily());
    for (const bool bold : {false, true}) {
        const QRawFont raw = face(bold);
        ASSERT_TRUE(raw.isValid());
        EXPECT_EQ(raw.familyName(), qt::interfaceFontFamily());
        EXPECT_EQ(raw.weight() >= QFont::Bold, bold);
    }
    // A Latin font to fontconfig: Qt shares one face between the Latin and the Han runs.
    EXPECT_TRUE(
        QFontDatabase::writingSystems(qt::interfaceFontFamily()).contains(QFontDatabase::Latin));
}

TEST_F(QtInterfaceFontTest, DrawsEveryCharacterOfTheCatalogue) {
    ASSERT_FALSE(i18n::englishCatalogue().empty());
    for (const bool bold : {false, true}) {
        const QRawFont raw = face(bold);
        for (const i18n::CatalogueEntry& entry : i18n::englishCatalogue()) {
            EXPECT_EQ(missingFrom(raw, QString::fromUtf8(entry.source)), QString())
                << entry.context << ": " << entry.source << (bold ? " (bold)" : "");
            EXPECT_EQ(missingFrom(raw, QString::fromUtf8(entry.english)), QString())
                << entry.context << ": " << entry.english << (bold ? " (bold)" : "");
        }
        // What a user types: phone numbers and codes, any printable ASCII.
        for (char32_t c = 0x21; c < 0x7f; ++c) {
            EXPECT_TRUE(raw.supportsCharacter(c)) << static_cast<char>(c);
        }
    }
}

TEST_F(QtInterfaceFontTest, DrawsEveryTextOfTheForms) {
    qt::QtFace qtFace(platform_.clock);
    std::vector<std::shared_ptr<ui::ViewController>> screens = {
        std::make_shared<ZelBindPhoneViewController>(),
        std::make_shared<ZelReplacePhoneViewController>(),
        std::make_shared<ZelPassViewController>(), makeMainView()};
    const QRawFont raw = face();
    for (const auto& screen : screens) {
        screen->loadViewIfNeeded();
        QWidget* top = qt::QtForm::widgetOf(*screen);
        ASSERT_NE(top, nullptr);
        const QStringList texts = shownTexts(top);
        EXPECT_FALSE(texts.isEmpty()) << top->objectName().toStdString();
        for (const QString& text : texts) {
            EXPECT_EQ(missingFrom(raw, text), QString())
                << top->objectName().toStdString() << ": " << text.toStdString();
        }
    }
}

TEST_F(QtInterfaceFontTest, DrawsTheCodeAndTheCountdownInEvenFigures) {
    qt::QtFace qtFace(platform_.clock);
    auto screen = std::make_shared<ZelPassViewController>();
    screen->loadViewIfNeeded();
    QWidget* top = qt::QtForm::widgetOf(*screen);
    ASSERT_NE(top, nullptr);
    // The code (bold), the countdown and the next code: the built-in face, no face of their own.
    for (const char* name : {"lblPass", "lblTime", "lblNextPass"}) {
        auto* label = top->findChild<QLabel*>(QString::fromLatin1(name));
        ASSERT_NE(label, nullptr) << name;
        EXPECT_EQ(QFontInfo(label->font()).family(), qt::interfaceFontFamily()) << name;
        EXPECT_TRUE(evenFigures(label->font())) << name;
    }
}

TEST_F(QtInterfaceFontTest, ACharacterOutsideItFallsBackToASystemFont) {
    // A Chinese character none of the app's texts uses, as a message of the service may hold.
    const char32_t outside = U'鑫';
    ASSERT_FALSE(face().supportsCharacter(outside));
    EXPECT_TRUE(QFontMetrics(QApplication::font()).inFontUcs4(outside));
}

}  // namespace
}  // namespace zel::test
