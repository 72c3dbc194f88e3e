#pragma once
// What a desktop expects of a form, applied when a scene's widgets are bound: Enter in a field
// presses its button, each field's label is its buddy, every control has an accessible name
// (the code label's is the six digits, the countdown's "N 秒"), the phone field has the focus
// when the bind screen opens, and the code can be copied as six digits (Ctrl+C, a context menu,
// the copy button).
#include <QString>
#include <string>

class QWidget;

namespace zel::qt {

void applyConventions(const std::string& scene, QWidget* top);

// The code label's text as the user copies it and a screen reader says it: the digits alone
// (empty while the screen shows no code).
QString codeDigits(const QString& shown);
// The countdown's accessible name: "N 秒" for the label text "N\"".
QString countdownName(const QString& shown);

// How a label's accessible name follows its text; the label keeps the choice in the property
// kAccessibleNameOf, which QtLabel::setText reads.
enum class AccessibleNameOf { Text = 1, CodeDigits = 2, Countdown = 3 };
inline constexpr const char* kAccessibleNameOf = "zelAccessibleNameOf";
QString accessibleNameFor(AccessibleNameOf nameOf, const QString& text);

}  // namespace zel::qt
