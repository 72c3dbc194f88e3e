#include "qt/QtConventions.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <functional>

#include "platform/Log.h"
#include "qt/QtTranslation.h"

namespace zel::qt {

namespace {

// Gives `field` the focus each time `top` is shown.
class FocusOnShow final : public QObject {
public:
    // Being a child of `top`, the filter lives as long as the widget it watches.
    FocusOnShow(QWidget* top, QLineEdit* field) : QObject(top), field_(field) {
        top->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* /*watched*/, QEvent* event) override {
        if (event->type() == QEvent::Show && field_ != nullptr) {
            field_->setFocus(Qt::OtherFocusReason);
        }
        // False lets the widget go on to handle its own show event.
        return false;
    }

private:
    QLineEdit* field_;
};

// A left click (press and release on it) on `label` runs `copy`.
class ClickCopies final : public QObject {
public:
    ClickCopies(QLabel* label, std::function<void()> copy)
        : QObject(label), copy_(std::move(copy)) {
        label->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonPress) {
            return static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton;
        }
        if (event->type() == QEvent::MouseButtonRelease) {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() == Qt::LeftButton &&
                static_cast<QWidget*>(watched)->rect().contains(mouse->position().toPoint())) {
                copy_();
            }
            return mouse->button() == Qt::LeftButton;
        }
        return false;
    }

private:
    std::function<void()> copy_;
};

// Enter in `field` presses `button` (when it takes input).
void enterPresses(QLineEdit* field, QAbstractButton* button) {
    // `button` is the connection's context object, so the connection ends if the button is
    // destroyed first.
    QObject::connect(field, &QLineEdit::returnPressed, button, [button] {
        if (button->isEnabled()) {
            button->click();
        }
    });
}

}  // namespace

void phoneFormConventions(const PhoneFormWidgets& form) {
    enterPresses(form.phone, form.send);
    enterPresses(form.code, form.bind);
    form.phoneLabel->setBuddy(form.phone);
    // The name is taken once, here; a label text changed later would not reach it.
    form.phone->setAccessibleName(form.phoneLabel->text());
    form.codeLabel->setBuddy(form.code);
    form.code->setAccessibleName(form.codeLabel->text());
    new FocusOnShow(form.top, form.phone);
}

namespace {

// Sizes the code and the countdown to the screen: their form's sizes at the default window,
// up to 2.5 times that in a large one.
class GrowWithWindow final : public QObject {
public:
    GrowWithWindow(QWidget* top, QLabel* code, QLabel* countdown, QLabel* next)
        : QObject(top), code_(code), countdown_(countdown), next_(next) {
        codePoints_ = code->font().pointSizeF();
        countdownPoints_ = countdown->font().pointSizeF();
        nextPoints_ = next->font().pointSizeF();
        ringSide_ = countdown->minimumWidth();
        top->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize) {
            const QSize size = static_cast<QWidget*>(watched)->size();
            const double scale =
                std::clamp(std::min(size.width() / 420.0, size.height() / 292.0), 1.0, 2.5);
            if (std::abs(scale - scale_) > 0.02) {
                scale_ = scale;
                setPoints(code_, codePoints_ * scale);
                setPoints(countdown_, countdownPoints_ * scale);
                setPoints(next_, nextPoints_ * scale);
                const int side = static_cast<int>(ringSide_ * scale);
                countdown_->setFixedSize(side, side);
            }
        }
        return false;
    }

private:
    static void setPoints(QLabel* label, double points) {
        QFont font = label->font();
        font.setPointSizeF(points);
        label->setFont(font);
    }

    QLabel* code_;
    QLabel* countdown_;
    QLabel* next_;
    double codePoints_ = 0;
    double countdownPoints_ = 0;
    double nextPoints_ = 0;
    int ringSide_ = 0;
    double scale_ = 1.0;
};

void keepSpaceWhenHidden(QWidget* widget) {
    QSizePolicy policy = widget->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    widget->setSizePolicy(policy);
}

}  // namespace

bool copyCodeWithFeedback(QLabel* code, QLabel* copied) {
    const QString digits = codeDigits(code->text());
    if (digits.isEmpty()) {
        return false;
    }
    QApplication::clipboard()->setText(digits);
    return showCopyFeedback(copied, digits);
}

bool showCopyFeedback(QLabel* copied, const QString& expected) {
    // Read back: a clipboard that did not take the text (no owner on this display) says so.
    const bool taken = QApplication::clipboard()->text() == expected;
    if (!taken) {
        logLine("clipboard: the code did not reach the clipboard");
    }
    if (copied != nullptr) {
        const QString text = taken ? copiedText() : translatedText(kCopyFailedText);
        copied->setText(text);
        copied->setAccessibleName(text);
        copied->show();
        QAccessibleEvent shown(copied, QAccessible::ObjectShow);
        QAccessible::updateAccessibility(&shown);
        QAccessibleEvent alert(copied, QAccessible::Alert);
        QAccessible::updateAccessibility(&alert);
        // Each copy restarts the 2 s.
        const int serial = copied->property("zelCopySerial").toInt() + 1;
        copied->setProperty("zelCopySerial", serial);
        QTimer::singleShot(kCopiedMs, copied, [copied, serial] {
            if (copied->property("zelCopySerial").toInt() == serial) {
                copied->hide();
            }
        });
    }
    return taken;
}

void passScreenConventions(const PassScreenWidgets& screen) {
    screen.infoBack->setAccessibleName(translatedText("手机号码"));
    for (QWidget* reserved :
         {static_cast<QWidget*>(screen.next), static_cast<QWidget*>(screen.clockNotice),
          static_cast<QWidget*>(screen.copied)}) {
        keepSpaceWhenHidden(reserved);
    }
    new GrowWithWindow(screen.top, screen.code, screen.countdown, screen.next);
    QLabel* code = screen.code;
    QLabel* copied = screen.copied;
    auto copy = [code, copied] { (void)copyCodeWithFeedback(code, copied); };
    // Ctrl+C in the window is the tray's (qt/QtTray.cpp): one shortcut, or neither fires.
    // The label's own selection would copy the blanks too: a click, the menu and the button
    // copy the digits.
    code->setTextInteractionFlags(Qt::NoTextInteraction);
    code->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(code, &QWidget::customContextMenuRequested, code, [code, copy](QPoint at) {
        QMenu menu(code);
        menu.setObjectName(QStringLiteral("codeMenu"));
        QAction* action = menu.addAction(translatedText("复制"));
        QObject::connect(action, &QAction::triggered, code, copy);
        menu.exec(code->mapToGlobal(at));
    });
    new ClickCopies(code, copy);
    QObject::connect(screen.copy, &QAbstractButton::clicked, screen.copy, copy);
}

QString copiedText() {
    return QCoreApplication::translate("ZelPassViewController", kCopiedText);
}

QString codeDigits(const QString& shown) {
    QString digits;
    for (const QChar c : shown) {
        if (c.isDigit()) {
            digits += c;
        }
    }
    // "123 456" gives "123456", while five or seven digits give an empty string, so a partial code
    // is not copied.
    return digits.size() == 6 ? digits : QString();
}

QString countdownName(const QString& shown) {
    QString seconds = shown;
    // The text 30" becomes 30 and then "30 秒"; a lone quote mark leaves nothing and gives an empty
    // name.
    seconds.remove(QLatin1Char('"'));
    return seconds.isEmpty() ? QString() : seconds + translatedText(" 秒");
}

QString accessibleNameFor(AccessibleNameOf nameOf, const QString& text) {
    switch (nameOf) {
        case AccessibleNameOf::CodeDigits:
            return codeDigits(text);
        case AccessibleNameOf::Countdown:
            return countdownName(text);
        case AccessibleNameOf::NextCode: {
            const QString digits = codeDigits(text);
            if (digits.isEmpty()) {
                return text.trimmed();
            }
            QString prefix = text;
            const qsizetype firstDigit = prefix.indexOf(QRegularExpression(QStringLiteral("\\d")));
            prefix.truncate(firstDigit);
            return prefix.trimmed() + QLatin1Char(' ') + digits;
        }
        case AccessibleNameOf::Text:
            break;
    }
    return text;
}

}  // namespace zel::qt
