#pragma once
// What a desktop expects of a form, applied when the Qt face builds it (qt/QtForms.cpp): Enter
// in a field presses its button, each field's label is its buddy, every control has an
// accessible name (the code label's is the six digits, the countdown's "N 秒"), the phone field
// has the focus when its form is shown, and the code can be copied as six digits (Ctrl+C, a
// context menu, the copy button).
#include <QString>

class QAbstractButton;
class QLabel;
class QLineEdit;
class QWidget;

namespace zel::qt {

// The widgets of a phone form (the bind and the replace phone screens).
struct PhoneFormWidgets {
    QWidget* top;
    QLineEdit* phone;
    QLineEdit* code;
    QAbstractButton* send;
    QAbstractButton* bind;
    QLabel* phoneLabel;
    QLabel* codeLabel;
};
void phoneFormConventions(const PhoneFormWidgets& form);

// The password screen: the code label copies its digits from a context menu, and so does the
// copy button; the overlay is named.
void passScreenConventions(QLabel* code, QLabel* infoBack, QAbstractButton* copy);

// The code label's text as the user copies it and a screen reader says it: the digits alone
// (empty while the screen shows no code).
QString codeDigits(const QString& shown);
// The countdown's accessible name: "N 秒" for the label text "N\"".
QString countdownName(const QString& shown);

// How a label's accessible name follows its text (QtLabel::nameFollowsText).
enum class AccessibleNameOf { Text, CodeDigits, Countdown };
QString accessibleNameFor(AccessibleNameOf nameOf, const QString& text);

}  // namespace zel::qt
