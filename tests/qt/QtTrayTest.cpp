// The tray icon on a fake clock: its tooltip is the code and the seconds left, a click and the
// menu copy it (and the tooltip says so for 2 s), the menu opens the window and quits, and with
// `tray = true` closing the window only hides it, where there is a tray; without one, closing
// quits.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QShortcut>
#include <QWidget>

#include "qt/QtClipboard.h"
#include "qt/QtFace.h"
#include "qt/QtTray.h"
#include "tests/qt/QtTestApp.h"
#include "tests/service/ServiceTestPlatform.h"

namespace zel::test {
namespace {

// tests/tools/totp_reference.py --phone 13800138000 --secret 482913 --offset 0
//   --epoch 1262304000 --now 1766059200: 037326 (python3 hmac/hashlib).
constexpr const char* kCode = "037326";

class QtTrayTest : public ::testing::Test {
protected:
    QtTrayTest() : face_(platform_.clock), copier_(face_.runLoop, 30) {
        // The clipboard outlives each test; a code left by an earlier one could satisfy the checks
        // here.
        QApplication::clipboard()->clear();
    }
    // The flag belongs to the whole application and a kept tray turns it off, so later tests get
    // Qt's default back.
    ~QtTrayTest() override { QApplication::setQuitOnLastWindowClosed(true); }

    void bind() {
        ASSERT_TRUE(platform_.preferences.setString("sn", "13800138000"));
        platform_.credentials.items["secr"] = "482913";
    }
    // A tray on a desktop that has one (`trayThere`), shown.
    std::unique_ptr<qt::QtTray> makeTray(bool keepOnClose, bool trayThere = true) {
        auto tray = std::make_unique<qt::QtTray>(
            face_.runLoop, platform_.clock, copier_,
            qt::QtTray::Hooks{[this] { return window_.get(); }, [this] { ++quits_; },
                              [trayThere] { return trayThere; },
                              [this](const QString& code) { saidInWindow_ << code; }},
            keepOnClose);
        EXPECT_EQ(tray->show(), trayThere);
        return tray;
    }
    static bool tooltipIs(qt::QtTray& tray, const QString& text) {
        return processEventsUntil([&] { return tray.icon().toolTip() == text; }, 5000);
    }

    ServiceTestPlatform platform_;
    qt::QtFace face_;
    qt::ClipboardCopier copier_;
    std::unique_ptr<QWidget> window_;
    int quits_ = 0;
    QStringList saidInWindow_;
};

TEST_F(QtTrayTest, TooltipIsTheCodeAndTheSecondsLeft) {
    bind();
    auto tray = makeTray(false);
    // The start time is a whole minute (1766059200 = 60 * 29434320), so the full 60 seconds are
    // left.
    EXPECT_TRUE(tooltipIs(*tray, QStringLiteral("动态密码 037326，还剩 60 秒")))
        << tray->icon().toolTip().toStdString();
    // 17 seconds stay within the same minute: 60 - 17 = 43, and the code is unchanged. The clock
    // must move before fireDue(), or no timer is due.
    platform_.clock.advance(17.0);
    face_.runLoop.fireDue();
    EXPECT_TRUE(tooltipIs(*tray, QStringLiteral("动态密码 037326，还剩 43 秒")))
        << tray->icon().toolTip().toStdString();
}

TEST_F(QtTrayTest, AClickAndTheMenuCopyTheMenuOpensAndQuits) {
    bind();
    window_ = std::make_unique<QWidget>();
    auto tray = makeTray(false);
    ASSERT_TRUE(tooltipIs(*tray, QStringLiteral("动态密码 037326，还剩 60 秒")));
    EXPECT_EQ(tray->openAction()->text(), QStringLiteral("打开窗口"));
    EXPECT_EQ(tray->copyAction()->text(), QStringLiteral("复制密码"));
    EXPECT_EQ(tray->quitAction()->text(), QStringLiteral("退出"));

    emit tray->icon().activated(QSystemTrayIcon::Trigger);
    EXPECT_EQ(QApplication::clipboard()->text(), QString::fromLatin1(kCode));
    // The copy is said in the tooltip, then the tooltip is the code alone again.
    EXPECT_EQ(tray->icon().toolTip(), QStringLiteral("已复制 · 动态密码 037326，还剩 60 秒"));
    platform_.clock.advance(1.0);
    face_.runLoop.fireDue();
    EXPECT_TRUE(tray->icon().toolTip().startsWith(QStringLiteral("已复制")));
    platform_.clock.advance(1.0);
    face_.runLoop.fireDue();
    EXPECT_TRUE(tooltipIs(*tray, QStringLiteral("动态密码 037326，还剩 58 秒")))
        << tray->icon().toolTip().toStdString();
    QApplication::clipboard()->setText(QStringLiteral("x"));
    emit tray->icon().activated(QSystemTrayIcon::Context);  // the menu, not a copy
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("x"));
    tray->copyAction()->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), QString::fromLatin1(kCode));
    EXPECT_TRUE(copier_.clearPending());

    EXPECT_FALSE(window_->isVisible());
    tray->openAction()->trigger();
    EXPECT_TRUE(window_->isVisible());
    tray->quitAction()->trigger();
    EXPECT_EQ(quits_, 1);
}

TEST_F(QtTrayTest, ClosingTheWindowKeepsTheAppOnlyInATrayThereIs) {
    bind();
    struct Row {
        bool setting;
        bool trayThere;
        bool kept;
    };
    for (const Row row :
         {Row{true, true, true}, Row{false, true, false}, Row{true, false, false}}) {
        SCOPED_TRACE(::testing::Message()
                     << "tray = " << row.setting << ", a tray there: " << row.trayThere);
        window_ = std::make_unique<QWidget>();
        QApplication::setQuitOnLastWindowClosed(true);
        auto tray = makeTray(row.setting, row.trayThere);
        tray->refresh();  // watches the window
        window_->show();
        EXPECT_EQ(QApplication::quitOnLastWindowClosed(), !row.kept);
        EXPECT_TRUE(window_->close() != row.kept);  // a kept app refuses the close, and hides
        EXPECT_FALSE(window_->isVisible());
        tray.reset();
    }
}

TEST_F(QtTrayTest, WithoutATrayNothingTicksAndTheCopyShortcutStillCopies) {
    bind();
    window_ = std::make_unique<QWidget>();
    const std::size_t before = face_.runLoop.timerCount();
    auto tray = makeTray(true, false);
    EXPECT_EQ(face_.runLoop.timerCount(), before);
    ASSERT_TRUE(processEventsUntil([&] { return tray->copyAction()->isEnabled(); }, 5000));
    tray->copyCode();
    EXPECT_EQ(QApplication::clipboard()->text(), QString::fromLatin1(kCode));
    EXPECT_TRUE(saidInWindow_.isEmpty()) << "only the window's shortcut is said in the window";
    // Ctrl+C in the window: the copy, said in the window.
    QApplication::clipboard()->clear();
    tray->refresh();  // watches the window
    auto* shortcut = window_->findChild<QShortcut*>();
    ASSERT_NE(shortcut, nullptr);
    emit shortcut->activated();
    EXPECT_EQ(QApplication::clipboard()->text(), QString::fromLatin1(kCode));
    EXPECT_EQ(saidInWindow_, QStringList{QString::fromLatin1(kCode)});
}

TEST_F(QtTrayTest, UnboundThereIsNothingToCopy) {
    auto tray = makeTray(false);
    EXPECT_TRUE(tooltipIs(*tray, QStringLiteral("尚未绑定手机")))
        << tray->icon().toolTip().toStdString();
    EXPECT_FALSE(tray->copyAction()->isEnabled());
    // Called directly, past the disabled action, to show that the method itself copies nothing
    // when unbound.
    tray->copyCode();
    EXPECT_EQ(QApplication::clipboard()->text(), QString());
}

}  // namespace
}  // namespace zel::test
