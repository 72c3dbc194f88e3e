// The screens' Qt forms: each screen's outlets are bound to the widgets of its .ui form (a
// change through an outlet shows in the widget of the outlet's name, a field reads what was
// typed), its buttons carry the screen's titles and send its actions, the hidden views start
// hidden, and the main tab view's tabs are titled and hold the tab screens.
#include "qt/QtForms.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>

#include "app/MainStoryboard.h"
#include "core/ProcessValues.h"
#include "qt/QtFace.h"
#include "screens/MavHelpViewController.h"
#include "screens/ZelBindPhoneViewController.h"
#include "screens/ZelPassViewController.h"
#include "screens/ZelReplacePhoneViewController.h"
#include "tests/qt/QtTestApp.h"
#include "tests/service/ServiceTestPlatform.h"
#include "tests/support/RawHttpServer.h"

namespace zel::test {
namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

class QtFormsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every request of these tests goes where nothing answers: only the wiring matters.
        platform_.settings.serviceHost = deadPort_.host();
        platform_.settings.storeHost = deadPort_.host();
        process::resetForTests();
    }
    void TearDown() override { process::resetForTests(); }

    template <typename T>
    T* widget(const ui::ViewController& screen, const char* name) const {
        QWidget* top = qt::QtForm::widgetOf(screen);
        return top != nullptr ? top->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    }

    DeadPort deadPort_;
    ServiceTestPlatform platform_;
    qt::QtFace face_{platform_.clock};
};

TEST_F(QtFormsTest, PasswordScreenOutletsAreTheFormsWidgets) {
    ZelPassViewController screen;
    screen.loadViewIfNeeded();
    ASSERT_NE(qt::QtForm::widgetOf(screen), nullptr);
    const std::pair<const char*, ui::Label*> labels[] = {
        {"lblPass", screen.lblPass},
        {"lblTime", screen.lblTime},
        {"lblUserId", screen.lblUserId},
        {"lblNextPass", screen.lblNextPass},
        {"lblClockNotice", screen.lblClockNotice},
        {"lblBindNotice", screen.lblBindNotice},
    };
    for (const auto& [name, outlet] : labels) {
        ASSERT_NE(outlet, nullptr) << name;
        outlet->setText(std::string("text of ") + name);
        auto* label = widget<QLabel>(screen, name);
        ASSERT_NE(label, nullptr) << name;
        EXPECT_EQ(label->text(), q(std::string("text of ") + name));
    }
    for (const char* hidden :
         {"imgInfoBack", "lblUserId", "lblNextPass", "lblClockNotice", "lblBindNotice"}) {
        auto* label = widget<QLabel>(screen, hidden);
        ASSERT_NE(label, nullptr) << hidden;
        EXPECT_TRUE(label->isHidden()) << hidden;
    }
    // The hidden notices take their style sheets when the screen shows them, before their
    // frame; their colours are the palette's roles, none of their own.
    for (auto [name, outlet] : {std::pair{"lblClockNotice", screen.lblClockNotice},
                                std::pair{"lblBindNotice", screen.lblBindNotice}}) {
        auto* label = widget<QLabel>(screen, name);
        EXPECT_TRUE(label->styleSheet().isEmpty()) << name;
        outlet->setHidden(false);
        EXPECT_FALSE(label->isHidden()) << name;
        EXPECT_TRUE(label->styleSheet().contains(QStringLiteral("palette("))) << name;
        EXPECT_FALSE(label->styleSheet().contains(QStringLiteral("#"))) << name;
        const QString sheet = label->styleSheet();
        outlet->setHidden(true);
        outlet->setHidden(false);
        EXPECT_EQ(label->styleSheet(), sheet) << name << ": applied once, kept";
    }
    screen.imgInfoBack->setHidden(false);
    EXPECT_FALSE(widget<QLabel>(screen, "imgInfoBack")->isHidden());
    EXPECT_FALSE(widget<QLabel>(screen, "imgInfoBack")->pixmap().isNull()) << "info_back drawn";

    const std::pair<const char*, const char*> buttons[] = {
        {"RefrestOtp", ZelPassViewController::kRefrestOtpTitle},
        {"btnDisInfo", ZelPassViewController::kDisInfoTitle},
        {"btnDisHelp", ZelPassViewController::kDisHelpTitle},
    };
    for (const auto& [name, title] : buttons) {
        auto* button = widget<QAbstractButton>(screen, name);
        ASSERT_NE(button, nullptr) << name;
        EXPECT_EQ(button->text(), q(title)) << name;
    }
    // A click runs the screen's action: the info button shows the overlay.
    widget<QAbstractButton>(screen, "btnDisInfo")->click();
    EXPECT_FALSE(screen.lblUserId->isHidden());
    EXPECT_FALSE(widget<QLabel>(screen, "lblUserId")->isHidden());
}

// The labels whose content a screen reader should hear carry it in their accessible names, and
// each name changes with its text; the ring stays decoration (the countdown is one node).
TEST_F(QtFormsTest, PasswordScreenNamesCarryTheirContent) {
    ZelPassViewController screen;
    screen.loadViewIfNeeded();
    struct Row {
        const char* label;
        std::string text;
        QString name;
    };
    const Row rows[] = {
        {"lblPass", "5 9 8 4 7 7 ", QStringLiteral("598477")},
        {"lblNextPass", "下一个 5 9 8 4 7 7 ", QStringLiteral("下一个 598477")},
        {"lblNextPass", "下一个 1 2 3 4 5 6 ", QStringLiteral("下一个 123456")},
        {"lblTime", "8\"", QStringLiteral("8 秒")},
        {"lblClockNotice", "本机时钟与服务相差 20 秒", QStringLiteral("本机时钟与服务相差 20 秒")},
        {"lblClockNotice", "本机时钟与服务相差 -31 秒",
         QStringLiteral("本机时钟与服务相差 -31 秒")},
    };
    const std::pair<const char*, ui::Label*> outlets[] = {
        {"lblPass", screen.lblPass},
        {"lblNextPass", screen.lblNextPass},
        {"lblTime", screen.lblTime},
        {"lblClockNotice", screen.lblClockNotice}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        ui::Label* outlet = nullptr;
        for (const auto& [name, label] : outlets) {
            outlet = std::string(name) == row.label ? label : outlet;
        }
        ASSERT_NE(outlet, nullptr);
        outlet->setText(row.text);
        EXPECT_EQ(widget<QLabel>(screen, row.label)->accessibleName(), row.name);
    }
    EXPECT_TRUE(widget<QLabel>(screen, "lblTime")->findChildren<QWidget*>().isEmpty())
        << "the ring is drawn by the countdown itself";
}

// Both phone screens: the fields read what was typed, the buttons carry the bind phone screen's
// titles, a click sends the screen's action with the button disabled while its request runs.
template <typename Screen>
void checkPhoneForm(qt::QtFace& face, Screen& screen, const char* send, const char* bind) {
    screen.loadViewIfNeeded();
    QWidget* top = qt::QtForm::widgetOf(screen);
    ASSERT_NE(top, nullptr);
    auto* phone = top->findChild<QLineEdit*>(QStringLiteral("txtPhone"));
    auto* code = top->findChild<QLineEdit*>(QStringLiteral("txtSecCode"));
    ASSERT_NE(phone, nullptr);
    ASSERT_NE(code, nullptr);
    ASSERT_NE(screen.txtPhone, nullptr);
    ASSERT_NE(screen.txtSecCode, nullptr);
    phone->setText(QString::fromUtf8(" 138 0013 "));
    EXPECT_EQ(screen.txtPhone->text(), " 138 0013 ");  // as typed, blanks kept
    screen.txtSecCode->setText("123456");
    EXPECT_EQ(code->text(), QStringLiteral("123456"));

    auto* sendButton = top->findChild<QAbstractButton*>(QString::fromLatin1(send));
    auto* bindButton = top->findChild<QAbstractButton*>(QString::fromLatin1(bind));
    ASSERT_NE(sendButton, nullptr);
    ASSERT_NE(bindButton, nullptr);
    EXPECT_EQ(sendButton->text(), q(ZelBindPhoneViewController::kSendCodeTitle));
    EXPECT_EQ(bindButton->text(), q(ZelBindPhoneViewController::kBindPhoneTitle));
    sendButton->click();
    EXPECT_FALSE(sendButton->isEnabled()) << "the request of " << send << " is running";
    EXPECT_TRUE(processEventsUntil([&] { return !face.busy(); }));
    EXPECT_TRUE(sendButton->isEnabled());
}

TEST_F(QtFormsTest, PhoneScreensOutletsAreTheFormsWidgets) {
    process::networkState() = true;
    ZelBindPhoneViewController bind;
    checkPhoneForm(face_, bind, "BtnSendCode", "BtnBindPhone");
    ZelReplacePhoneViewController replace;
    checkPhoneForm(face_, replace, "btnSendCode", "btnBindPhone");
    dismissAlerts();
}

TEST_F(QtFormsTest, MainViewTabsHoldTheTabScreens) {
    auto mainView = makeMainView();
    mainView->loadViewIfNeeded();
    auto* tabs = qobject_cast<QTabWidget*>(qt::QtForm::widgetOf(*mainView));
    ASSERT_NE(tabs, nullptr);
    ASSERT_EQ(tabs->count(), 3);
    EXPECT_EQ(tabs->tabText(0), QStringLiteral("动态密码"));
    EXPECT_EQ(tabs->tabText(1), QStringLiteral("更换手机"));
    EXPECT_EQ(tabs->tabText(2), QStringLiteral("帮助"));
    for (int i = 0; i < 3; ++i) {
        auto& child = *mainView->viewControllers()[static_cast<std::size_t>(i)];
        child.loadViewIfNeeded();
        QWidget* top = qt::QtForm::widgetOf(child);
        ASSERT_NE(top, nullptr) << i;
        EXPECT_EQ(top->parentWidget(), tabs->widget(i)) << "tab " << i << " holds its screen";
    }
    auto* help = dynamic_cast<MavHelpViewController*>(mainView->viewControllers()[2].get());
    ASSERT_NE(help, nullptr);
    ASSERT_NE(help->webView, nullptr);
    EXPECT_EQ(help->webView->requests().size(), 1u);
}

// What the start-up waits for before it reports the first code painted: the password screen's
// code label, only while the window shows the main tab view.
TEST_F(QtFormsTest, TheShownCodeLabelIsThePasswordScreensWhileTheWindowShowsIt) {
    auto window = std::make_shared<ui::Window>();
    ui::Application::shared().setWindow(window);
    EXPECT_EQ(qt::QtForms::shownCodeLabel(), nullptr);  // no root yet
    window->setRootViewController(makeInitialScreen());
    window->rootViewController()->loadViewIfNeeded();
    EXPECT_EQ(qt::QtForms::shownCodeLabel(), nullptr) << "the bind phone screen shows no code";

    auto mainView = makeMainView();
    window->setRootViewController(mainView);
    mainView->loadViewIfNeeded();
    EXPECT_EQ(qt::QtForms::shownCodeLabel(), nullptr) << "the password screen is not loaded yet";
    auto& pass = *mainView->viewControllers()[0];
    pass.loadViewIfNeeded();
    QLabel* code = qt::QtForms::shownCodeLabel();
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code, widget<QLabel>(pass, "lblPass"));
    ui::Application::shared().resetForTests();
}

}  // namespace
}  // namespace zel::test
