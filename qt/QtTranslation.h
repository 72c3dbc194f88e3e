#pragma once
// The desktop app's language: the English translation (resources/translations/zeltoken_en.ts,
// compiled to a .qm and built in) under an English locale, the forms' own Chinese otherwise.
#include <QString>
#include <string>

class QCoreApplication;

namespace zel::qt {

// Installs the English translator when the process's language is English (i18n::processLanguage);
// true when it did. Call before the first form is built.
bool installTranslation(QCoreApplication& application);

// A text of the toolkit-free layers (an alert, a note) as the app shows it: the translator's
// text in the code context, else the text itself.
QString translatedText(const std::string& text);

}  // namespace zel::qt
