/*
 * Adds keyboard, focus, copy and accessibility behaviour to widgets that a form has already made.
 * The filters and connections belong to those widgets, so the caller has nothing to keep or
 * release. The text helpers at the end turn a label's shown text into what is copied or read
 * aloud.
 */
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

void passScreenConventions(QLabel* code, QLabel* infoBack, QAbstractButton* copyButton) {
    infoBack->setAccessibleName(translatedText("手机号码"));
    auto copy = [code] {
        // The label is read at the moment of copying, so the code shown then is taken. Without six
        // digits the clipboard keeps what it had.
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
        // exec returns only when the menu has closed, which is why the menu can be a local
        // variable.
        menu.exec(code->mapToGlobal(at));
    });
    QObject::connect(copyButton, &QAbstractButton::clicked, copyButton, copy);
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
        case AccessibleNameOf::Text:
            break;
    }
    return text;
}

}  // namespace zel::qt
