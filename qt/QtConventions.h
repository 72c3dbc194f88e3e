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

// The password screen's widgets the conventions use.
struct PassScreenWidgets {
    QWidget* top;
    QLabel* code;
    QLabel* countdown;
    QLabel* next;
    QLabel* clockNotice;
    QLabel* copied;
    QLabel* infoBack;
    QAbstractButton* copy;
};
// The password screen: a click on the code copies its digits, and so do its context menu and
// the copy button; each copy reads the clipboard back and says "已复制" under the code for 2 s
// (announced to screen readers), or that the copy failed. The next code and the clock notice
// keep their space while hidden (nothing moves when they show), the code and the countdown
// grow with the window, the overlay is named.
void passScreenConventions(const PassScreenWidgets& screen);

// Puts the six digits of `code`'s text on the clipboard, reads them back, and shows the outcome
// in `copied` for kCopiedSeconds. False when there was nothing to copy or the clipboard did not
// take it.
bool copyCodeWithFeedback(QLabel* code, QLabel* copied);
// Reads the clipboard back for `expected` (a copy just made elsewhere: the copy shortcut's) and
// shows the outcome in `copied` as copyCodeWithFeedback does; false when it does not hold it.
bool showCopyFeedback(QLabel* copied, const QString& expected);
inline constexpr int kCopiedMs = 2000;
inline constexpr const char* kCopiedText = "已复制";
// "已复制" in the app's language: the password form's text ("Copied"; the command line's own
// "copied" goes inside a sentence).
QString copiedText();
inline constexpr const char* kCopyFailedText = "未能复制";

// The code label's text as the user copies it and a screen reader says it: the digits alone
// (empty while the screen shows no code).
QString codeDigits(const QString& shown);
// The countdown's accessible name: "N 秒" for the label text "N\"".
QString countdownName(const QString& shown);

// How a label's accessible name follows its text (QtLabel::nameFollowsText).
// NextCode: "下一个 598477" for the label text "下一个 5 9 8 4 7 7 ".
enum class AccessibleNameOf { Text, CodeDigits, Countdown, NextCode };
QString accessibleNameFor(AccessibleNameOf nameOf, const QString& text);

}  // namespace zel::qt
