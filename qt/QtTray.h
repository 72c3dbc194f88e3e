#pragma once
// The tray icon, made only where the desktop has a tray: its tooltip is the current code and the
// seconds left, refreshed every second on the run loop ("已复制" leads it for 2 s after a copy);
// a click copies the code; its menu opens the window, copies, quits. With the setting
// `tray = true` and a tray, closing the window hides it and keeps the app in the tray; without
// a tray, closing quits. The window's copy shortcut is here too, tray or not.
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>

#include "platform/Clock.h"
#include "qt/QtClipboard.h"
#include "screens/BindingCache.h"
#include "ui/RunLoop.h"

class QAction;
class QWidget;

namespace zel::qt {

class QtTray final : public QObject {
public:
    struct Hooks {
        std::function<QWidget*()> window;  // the app's window, once there is one
        std::function<void()> quit;
        // Whether the desktop has a tray; QSystemTrayIcon::isSystemTrayAvailable when empty.
        std::function<bool()> trayAvailable = {};
        // Told the code the window's copy shortcut copied, to say so in the window.
        std::function<void(const QString&)> copiedInWindow = {};
    };
    // `keepOnClose` is the setting `tray`.
    QtTray(ui::RunLoop& loop, const Clock& clock, ClipboardCopier& copier, Hooks hooks,
           bool keepOnClose);
    ~QtTray() override;

    // Shows the icon and starts its tick where the desktop has a tray; false when it has none
    // (then closing the window quits).
    bool show();
    // Sets the tooltip from the binding last read (the timer does this every second).
    void refresh();
    // Copies the current code (a click, the menu, the copy shortcut); the code copied, or empty
    // when there was none.
    QString copyCode();
    void openWindow();

    QSystemTrayIcon& icon() { return icon_; }
    QMenu& menu() { return menu_; }
    QAction* openAction() const { return open_; }
    QAction* copyAction() const { return copy_; }
    QAction* quitAction() const { return quit_; }

    static constexpr const char* kTooltip = "动态密码 %1，还剩 %2 秒";
    static constexpr const char* kUnbound = "尚未绑定手机";
    static constexpr const char* kOpen = "打开窗口";
    static constexpr const char* kCopy = "复制密码";
    static constexpr const char* kQuit = "退出";
    static constexpr double kCopiedSeconds = 2.0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void watchWindow();

    ui::RunLoop& loop_;
    ClipboardCopier& copier_;
    const Clock& clock_;
    Hooks hooks_;
    bool keepOnClose_;
    QSystemTrayIcon icon_;
    QMenu menu_;
    QAction* open_ = nullptr;
    QAction* copy_ = nullptr;
    QAction* quit_ = nullptr;
    QPointer<QWidget> watched_;
    // The binding, read through the face's worker as the password screen reads it: a tick
    // reads no store.
    BindingCache binding_;
    std::shared_ptr<ui::Timer> timer_;
    bool shown_ = false;
    double copiedUntil_ = -1;  // monotonic seconds
};

}  // namespace zel::qt
