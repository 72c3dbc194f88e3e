/*
 * Loads the English catalogue from the built-in resources into the application's translators,
 * where translatedText() looks its texts up.
 */
#include "qt/QtTranslation.h"

#include <QCoreApplication>
#include <QTranslator>

#include "platform/Locale.h"
#include "platform/Log.h"

namespace zel::qt {

bool installTranslation(QCoreApplication& application) {
    if (i18n::processLanguage() != i18n::Language::English) {
        return false;
    }
    // Static because Qt keeps only the pointer: the translator has to outlive this call.
    static QTranslator translator;
    if (!translator.load(QStringLiteral(":/i18n/zeltoken_en.qm"))) {
        logLine("the English translation is missing from the build; the texts stay Chinese");
        return false;
    }
    return application.installTranslator(&translator);
}

QString translatedText(const std::string& text) {
    return QCoreApplication::translate(i18n::kCodeContext, text.c_str());
}

}  // namespace zel::qt
