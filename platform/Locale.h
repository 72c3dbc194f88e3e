#pragma once
// The language of the texts the token shows. Chinese is the texts' own language and the
// default; an English locale (LC_ALL, else LC_MESSAGES, else LANG: "en" or "en_*") shows the
// English catalogue of resources/translations/zeltoken_en.ts. The desktop app reads the same
// file through Qt's translator; the command line through the table generated from it.
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace zel::i18n {

enum class Language { Chinese, English };

// The first of the three that is set and not empty decides: English for "en", "en_*", "en.*"
// and "en@*", Chinese for everything else ("C", "POSIX", "zh_CN.UTF-8", "fr_FR", none).
Language languageFromLocale(const char* lcAll, const char* lcMessages, const char* lang);
// The process's language, from its environment at the first call.
Language processLanguage();

struct CatalogueEntry {
    const char* context;  // the form's class for a form's text, kCodeContext for the others
    const char* source;   // the Chinese text
    const char* english;
};
inline constexpr const char* kCodeContext = "zeltoken";

// Every finished translation of the catalogue.
std::span<const CatalogueEntry> englishCatalogue();

// `source` as `language` shows it: in English the catalogue's text for (`context`, `source`)
// when it has one; otherwise `source`, byte for byte.
std::string translate(std::string_view source, Language language,
                      std::string_view context = kCodeContext);
// The same in the process's language.
std::string tr(std::string_view source);
// tr(source) with "%1" ... "%9" replaced by the arguments in order (a placeholder without an
// argument stays as it is); for texts with values in them, so that each language orders them.
std::string format(std::string_view source, std::initializer_list<std::string_view> args);
std::string formatIn(Language language, std::string_view source,
                     std::initializer_list<std::string_view> args);

namespace detail {
extern const CatalogueEntry kEnglishCatalogue[];
extern const std::size_t kEnglishCatalogueSize;
}  // namespace detail

}  // namespace zel::i18n
