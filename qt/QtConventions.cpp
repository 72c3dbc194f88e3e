#include "qt/QtConventions.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>

#include "qt/QtTranslation.h"

namespace zel::qt {

namespace {

template <typename T>
T* child(QWidget* top, const char* name) {
    return top->findChild<T*>(QString::fromLatin1(name));
}

// Gives `field` the focus each time `top` is shown.
class FocusOnShow final : public QObject {
public:
    FocusOnShow(QWidget* top, QLineEdit* field) : QObject(top), field_(field) {
        top->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* /*watched*/, QEvent* event) override {
        if (event->type() == QEvent::Show && field_ != nullptr) {
            field_->setFocus(Qt::OtherFocusReason);
        }
        return false;
    }

private:
    QLineEdit* field_;
};

// The label's accessible name follows its text from now on (QtLabel::setText applies it).
void nameFollowsText(QLabel* label, AccessibleNameOf nameOf) {
    label->setProperty(kAccessibleNameOf, static_cast<int>(nameOf));
    label->setAccessibleName(accessibleNameFor(nameOf, label->text()));
}

void phoneForm(QWidget* top, const char* sendName, const char* bindName) {
    auto* phone = child<QLineEdit>(top, "txtPhone");
    auto* code = child<QLineEdit>(top, "txtSecCode");
    auto* send = child<QAbstractButton>(top, sendName);
    auto* bind = child<QAbstractButton>(top, bindName);
    auto* phoneLabel = child<QLabel>(top, "lblPhone");
    auto* codeLabel = child<QLabel>(top, "lblSecCode");
    if (phone != nullptr && send != nullptr) {
        QObject::connect(phone, &QLineEdit::returnPressed, send, [send] {
            if (send->isEnabled()) {
                send->click();
            }
        });
    }
    if (code != nullptr && bind != nullptr) {
        QObject::connect(code, &QLineEdit::returnPressed, bind, [bind] {
            if (bind->isEnabled()) {
                bind->click();
            }
        });
    }
    if (phoneLabel != nullptr && phone != nullptr) {
        phoneLabel->setBuddy(phone);
        phone->setAccessibleName(phoneLabel->text());
    }
    if (codeLabel != nullptr && code != nullptr) {
        codeLabel->setBuddy(code);
        code->setAccessibleName(codeLabel->text());
    }
    if (phone != nullptr) {
        new FocusOnShow(top, phone);
    }
}

void passScreen(QWidget* top) {
    auto* code = child<QLabel>(top, "lblPass");
    auto* time = child<QLabel>(top, "lblTime");
    auto* user = child<QLabel>(top, "lblUserId");
    auto* info = child<QLabel>(top, "imgInfoBack");
    if (time != nullptr) {
        nameFollowsText(time, AccessibleNameOf::Countdown);
    }
    if (user != nullptr) {
        nameFollowsText(user, AccessibleNameOf::Text);
    }
    if (info != nullptr) {
        info->setAccessibleName(translatedText("手机号码"));
    }
    if (code == nullptr) {
        return;
    }
    nameFollowsText(code, AccessibleNameOf::CodeDigits);
    auto copy = [code] {
        const QString digits = codeDigits(code->text());
        if (!digits.isEmpty()) {
            QApplication::clipboard()->setText(digits);
        }
    };
    // Ctrl+C in the window is the tray's (qt/QtTray.cpp): one shortcut, or neither fires.
    // The label's own selection would copy the blanks too: the menu copies the digits.
    code->setTextInteractionFlags(Qt::NoTextInteraction);
    code->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(code, &QWidget::customContextMenuRequested, code, [code, copy](QPoint at) {
        QMenu menu(code);
        menu.setObjectName(QStringLiteral("codeMenu"));
        QAction* action = menu.addAction(translatedText("复制"));
        QObject::connect(action, &QAction::triggered, code, copy);
        menu.exec(code->mapToGlobal(at));
    });
    if (auto* button = child<QAbstractButton>(top, "btnCopy")) {
        QObject::connect(button, &QAbstractButton::clicked, button, copy);
    }
}

}  // namespace

QString codeDigits(const QString& shown) {
    QString digits;
    for (const QChar c : shown) {
        if (c.isDigit()) {
            digits += c;
        }
    }
    return digits.size() == 6 ? digits : QString();
}

QString countdownName(const QString& shown) {
    QString seconds = shown;
    seconds.remove(QLatin1Char('"'));
    return seconds.isEmpty() ? QString() : seconds + translatedText(" 秒");
}

QString accessibleNameFor(AccessibleNameOf nameOf, const QString& text) {
    switch (nameOf) {
        case AccessibleNameOf::CodeDigits:
            return codeDigits(text);
        case AccessibleNameOf::Countdown:
            return countdownName(text);
        case AccessibleNameOf::Text:
            break;
    }
    return text;
}

void applyConventions(const std::string& scene, QWidget* top) {
    if (scene == "ZelBindPhoneViewController") {
        phoneForm(top, "BtnSendCode", "BtnBindPhone");
    } else if (scene == "ZelReplacePhoneViewController") {
        phoneForm(top, "btnSendCode", "btnBindPhone");
    } else if (scene == "ZelPassViewController") {
        passScreen(top);
    }
    // Buttons are named by their titles (QAbstractButton's text), the tabs by theirs.
}

}  // namespace zel::qt
