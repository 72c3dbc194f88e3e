#include "qt/QtTray.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QPainter>
#include <QPixmap>
#include <QShortcut>
#include <QWidget>

#include "core/TokenCode.h"
#include "platform/Platform.h"
#include "qt/QtConventions.h"
#include "qt/QtTranslation.h"

namespace zel::qt {

namespace {

// The app's mark, drawn: the desktop may lack an SVG reader.
QIcon trayMark() {
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0x1f, 0x6f, 0xd0));
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(QRectF(2, 2, 60, 60), 14, 14);
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setBold(true);
    font.setPixelSize(40);
    painter.setFont(font);
    painter.drawText(QRectF(0, 0, 64, 64), Qt::AlignCenter, QStringLiteral("Z"));
    return QIcon(pixmap);
}

}  // namespace

QtTray::QtTray(ui::RunLoop& loop, const Clock& clock, ClipboardCopier& copier, Hooks hooks,
               bool keepOnClose)
    : loop_(loop),
      copier_(copier),
      clock_(clock),
      hooks_(std::move(hooks)),
      keepOnClose_(keepOnClose),
      binding_([this] { refresh(); }) {
    icon_.setIcon(trayMark());
    open_ = menu_.addAction(translatedText(kOpen), [this] { openWindow(); });
    copy_ = menu_.addAction(translatedText(kCopy), [this] { copyCode(); });
    menu_.addSeparator();
    quit_ = menu_.addAction(translatedText(kQuit), [this] {
        if (hooks_.quit) {
            hooks_.quit();
        }
    });
    icon_.setContextMenu(&menu_);
    QObject::connect(&icon_, &QSystemTrayIcon::activated, this,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::Trigger) {
                             copyCode();
                         }
                     });
    binding_.refresh();
    refresh();
}

QtTray::~QtTray() {
    // The timer is shared and its action captures this, so it must be stopped before the members
    // go.
    if (timer_ != nullptr) {
        timer_->invalidate();
    }
}

bool QtTray::show() {
    const bool available =
        hooks_.trayAvailable ? hooks_.trayAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
    if (!available) {
        // Nowhere to come back from: closing the window quits, whatever the setting says, and
        // nothing ticks for an icon no one sees.
        keepOnClose_ = false;
        return false;
    }
    if (keepOnClose_) {
        QApplication::setQuitOnLastWindowClosed(false);
    }
    if (timer_ == nullptr) {
        timer_ = loop_.scheduledTimer(1.0, true, [this](ui::Timer& /*timer*/) {
            refresh();
            binding_.checkForChange();
        });
    }
    icon_.show();
    shown_ = true;
    return true;
}

namespace {

// The codes of a binding that has a readable verification code; nullopt otherwise.
std::optional<TokenCodes> codesOf(const std::optional<Binding>& binding, const Clock& clock) {
    // A missing binding, an empty phone number and an unreadable verification code all end here,
    // before a seed is made from incomplete data.
    if (!binding || binding->phone.empty() || !binding->verificationCode) {
        return std::nullopt;
    }
    return tokenCodesAt(makeTokenSeed(binding->phone, *binding->verificationCode), binding->offset,
                        clock.now(), platform().settings->tokenEpoch);
}

}  // namespace

void QtTray::refresh() {
    watchWindow();
    const std::optional<Binding>& binding = binding_.binding();
    const bool bound = binding && !binding->phone.empty();
    QString tip;
    if (!bound) {
        tip = translatedText(kUnbound);
    } else if (const std::optional<TokenCodes> codes = codesOf(binding, clock_)) {
        tip = translatedText(kTooltip)
                  .arg(QString::fromStdString(codes->code))
                  .arg(codes->secondsLeft);
    } else {
        // An unreadable verification code: no code, as the password screen shows none.
        tip = translatedText(kTooltip)
                  .arg(QStringLiteral("------"))
                  .arg(secondsLeftInStep(clock_.now(), binding->offset,
                                         platform().settings->tokenEpoch));
    }
    if (clock_.monotonic() < copiedUntil_) {
        tip = copiedText() + QStringLiteral(" · ") + tip;
    }
    icon_.setToolTip(tip);
    copy_->setEnabled(bound);
}

QString QtTray::copyCode() {
    // An unreadable secret has no code to copy (its empty-secret code would look valid).
    if (const std::optional<TokenCodes> codes = codesOf(binding_.binding(), clock_)) {
        copier_.copy(codes->code);
        if (shown_) {
            // Said where the copy was asked for: the icon's tooltip, for 2 s.
            copiedUntil_ = clock_.monotonic() + kCopiedSeconds;
            refresh();
        }
        return QString::fromStdString(codes->code);
    }
    return {};
}

void QtTray::openWindow() {
    QWidget* window = hooks_.window ? hooks_.window() : nullptr;
    if (window != nullptr) {
        // show() brings back a window that closing only hid; the other two calls bring forward one
        // that is open behind others.
        window->show();
        window->raise();
        window->activateWindow();
    }
}

void QtTray::watchWindow() {
    QWidget* window = hooks_.window ? hooks_.window() : nullptr;
    if (window == nullptr || window == watched_) {
        return;
    }
    watched_ = window;
    window->installEventFilter(this);
    // The copy shortcut; a focused text field keeps its own.
    auto* shortcut = new QShortcut(QKeySequence::Copy, window);
    QObject::connect(shortcut, &QShortcut::activated, this, [this] {
        const QString copied = copyCode();
        if (!copied.isEmpty() && hooks_.copiedInWindow) {
            hooks_.copiedInWindow(copied);
        }
    });
}

bool QtTray::eventFilter(QObject* watched, QEvent* event) {
    if (keepOnClose_ && watched == watched_ && event->type() == QEvent::Close) {
        // Closing keeps the app in the tray: the window only hides.
        static_cast<QCloseEvent*>(event)->ignore();
        watched_->hide();
        // Consumed, so the window's own close handling does not run.
        return true;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace zel::qt
