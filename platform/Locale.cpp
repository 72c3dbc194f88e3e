/*
 * Picks the language from the locale variables and looks texts up in the generated English table;
 * the Chinese source text doubles as the key and as the fallback.
 */
#include "platform/Locale.h"

#include <cstdlib>

namespace zel::i18n {

namespace {

bool isEnglish(std::string_view locale) {
    if (locale.substr(0, 2) != "en") {
        return false;
    }
    // What follows "en" must end the language code: "en_GB" passes, "enm" does not.
    return locale.size() == 2 || locale[2] == '_' || locale[2] == '.' || locale[2] == '@';
}

}  // namespace

Language languageFromLocale(const char* lcAll, const char* lcMessages, const char* lang) {
    for (const char* value : {lcAll, lcMessages, lang}) {
        // The first non-empty value decides alone: LC_ALL "C" with LANG "en_US" gives Chinese.
        if (value != nullptr && *value != '\0') {
            return isEnglish(value) ? Language::English : Language::Chinese;
        }
    }
    return Language::Chinese;
}

Language processLanguage() {
    // Read once, so a later setenv changes nothing.
    static const Language language =
        languageFromLocale(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
    return language;
}

std::span<const CatalogueEntry> englishCatalogue() {
    return {detail::kEnglishCatalogue, detail::kEnglishCatalogueSize};
}

std::string translate(std::string_view source, Language language, std::string_view context) {
    if (language == Language::English) {
        for (const CatalogueEntry& entry : englishCatalogue()) {
            if (source == entry.source && context == entry.context) {
                return entry.english;
            }
        }
    }
    return std::string(source);
}

std::string tr(std::string_view source) {
    return translate(source, processLanguage());
}

}  // namespace zel::i18n
