/*
 * Chooses between Chinese and English from the locale variables and looks texts up in a table,
 * with the source text as the fallback. tr and format take the language from processLanguage,
 * while translate and formatIn let the caller choose. formatIn translates first and fills
 * placeholders afterwards, because the table's keys still contain "%1".
 */
#include "platform/Locale.h"

#include <cstdlib>

namespace zel::i18n {

namespace {

bool isEnglish(std::string_view locale) {
    if (locale.substr(0, 2) != "en") {
        // Past this test the text has at least two characters, so locale[2] is read only when a
        // third exists. "en_GB" passes; "eng" does not.
        return false;
    }
    return locale.size() == 2 || locale[2] == '_' || locale[2] == '.' || locale[2] == '@';
}

}  // namespace

Language languageFromLocale(const char* lcAll, const char* lcMessages, const char* lang) {
    // The first non-empty value ends the search even when it is not English: LC_ALL "C" with LANG
    // "en_US" gives Chinese.
    for (const char* value : {lcAll, lcMessages, lang}) {
        if (value != nullptr && *value != '\0') {
            return isEnglish(value) ? Language::English : Language::Chinese;
        }
    }
    return Language::Chinese;
}

Language processLanguage() {
    // Initialised once, so later changes to the environment do not switch languages midway.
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

std::string formatIn(Language language, std::string_view source,
                     std::initializer_list<std::string_view> args) {
    const std::string text = translate(source, language);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // With one argument, "%2" gives index 1 and is copied unchanged. "%10" is "%1" followed by
        // "0". Inserted arguments are not scanned again.
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
            const auto index = static_cast<std::size_t>(text[i + 1] - '1');
            if (index < args.size()) {
                out += *(args.begin() + index);
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string format(std::string_view source, std::initializer_list<std::string_view> args) {
    return formatIn(processLanguage(), source, args);
}

}  // namespace zel::i18n
