// The language of the texts, the English catalogue, and a scan of the product's sources and
// forms for texts the catalogue does not translate.
#include "platform/Locale.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace zel::i18n {
namespace {

// The first variable that is set and not empty decides, in the order LC_ALL, LC_MESSAGES, LANG.
// The result is English only if that variable's language part is exactly "en"; everything else, an
// unset environment included, gives Chinese.
TEST(Language, EnglishOnlyForAnEnglishLocaleByTheUsualPrecedence) {
    struct Row {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        Language language;
    };
    // Rows worth tracing: {"C", "en_US.UTF-8", "en_US.UTF-8"} is Chinese because LC_ALL already
    // decides, while {"", "", "en_US.UTF-8"} is English because empty variables are passed over.
    // "eng" shows that a bare prefix match on "en" is not enough.
    const Row rows[] = {
        {nullptr, nullptr, nullptr, Language::Chinese},
        {nullptr, nullptr, "C", Language::Chinese},
        {nullptr, nullptr, "C.UTF-8", Language::Chinese},
        {nullptr, nullptr, "POSIX", Language::Chinese},
        {nullptr, nullptr, "zh_CN.UTF-8", Language::Chinese},
        {nullptr, nullptr, "zh_TW", Language::Chinese},
        {nullptr, nullptr, "fr_FR.UTF-8", Language::Chinese},
        {nullptr, nullptr, "eng", Language::Chinese},
        {nullptr, nullptr, "", Language::Chinese},
        {nullptr, nullptr, "en_US.UTF-8", Language::English},
        {nullptr, nullptr, "en_GB", Language::English},
        {nullptr, nullptr, "en", Language::English},
        {nullptr, nullptr, "en.UTF-8", Language::English},
        {nullptr, nullptr, "en_IN@euro", Language::English},
        {nullptr, "en_US.UTF-8", "zh_CN.UTF-8", Language::English},
        {nullptr, "zh_CN.UTF-8", "en_US.UTF-8", Language::Chinese},
        {"C", "en_US.UTF-8", "en_US.UTF-8", Language::Chinese},
        {"en_US.UTF-8", "zh_CN.UTF-8", "C", Language::English},
        {"", "", "en_US.UTF-8", Language::English},
        {"", "C", "en_US.UTF-8", Language::Chinese},
    };
    for (const Row& row : rows) {
        // A null pointer must not be streamed as text, so unset variables print as "-"; an empty
        // one prints as nothing, which keeps the two apart in a failure.
        EXPECT_EQ(languageFromLocale(row.lcAll, row.lcMessages, row.lang), row.language)
            << (row.lcAll ? row.lcAll : "-") << " / " << (row.lcMessages ? row.lcMessages : "-")
            << " / " << (row.lang ? row.lang : "-");
    }
}

// True when the UTF-8 text holds a CJK ideograph, CJK punctuation or a full-width form.
bool hasChinese(const std::string& text) {
    // Steps by single bytes. That is enough because UTF-8 continuation bytes lie in 0x80 to 0xBF
    // and so never pass the lead test below.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // Lead bytes E0 to EF begin three-byte sequences, the form in which the ranges below are
        // encoded. A sequence cut off by the end of the text is ignored, so there is no read past
        // it.
        if (lead >= 0xE0 && lead < 0xF0 && i + 2 < text.size()) {
            // Joins 4 + 6 + 6 payload bits. For 校, E6 A0 A1: 6 << 12 is 0x6000, 0x20 << 6 is
            // 0x800, plus 0x21, which gives U+6821.
            const unsigned cp = ((lead & 0x0Fu) << 12) |
                                ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                                (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
            if ((cp >= 0x3000 && cp <= 0x9FFF) || (cp >= 0xFF00 && cp <= 0xFFEF)) {
                return true;
            }
        }
    }
    return false;
}

TEST(EnglishCatalogue, EveryEntryIsEnglishAndChineseLocalesKeepTheSourceByteForByte) {
    // An empty or half-loaded catalogue would let the loop below pass without checking much.
    ASSERT_GT(englishCatalogue().size(), 30u);
    for (const CatalogueEntry& entry : englishCatalogue()) {
        const std::string source = entry.source;
        EXPECT_TRUE(hasChinese(source)) << source;
        EXPECT_FALSE(std::string(entry.english).empty()) << source;
        EXPECT_FALSE(hasChinese(entry.english)) << source << " -> " << entry.english;
        // The entry's own context goes along, since the same source text may be listed under more
        // than one.
        EXPECT_EQ(translate(source, Language::English, entry.context), entry.english) << source;
        EXPECT_EQ(translate(source, Language::Chinese, entry.context), source);
    }
    EXPECT_EQ(translate("校准成功", Language::English), "Calibration succeeded");
    EXPECT_EQ(translate("校准成功", Language::Chinese), "校准成功");
    // Texts outside the catalogue pass through in both.
    EXPECT_EQ(translate("OK", Language::English), "OK");
    // The trailing space must survive: text that is not in the catalogue comes back exactly as
    // given.
    EXPECT_EQ(translate("0 1 2 3 4 5 ", Language::English), "0 1 2 3 4 5 ");
}

// The string literals of a C++ source line, comments left out (a literal inside a comment is
// no text the program shows).
std::vector<std::string> literalsOf(const std::string& line) {
    // A small state machine over one line. Character literals have a state of their own so that
    // '"' does not open a string; each call starts in Code, with nothing carried over from the
    // line before.
    std::vector<std::string> found;
    std::string current;
    enum { Code, String, Char } state = Code;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (state == Code) {
            // Looked at only in the Code state, so two slashes inside a string, as in a web
            // address, do not end the scan.
            if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') {
                break;
            }
            if (c == '"') {
                state = String;
                current.clear();
            } else if (c == '\'') {
                state = Char;
            }
        } else if (c == '\\' && i + 1 < line.size()) {
            // An escape is kept as written, backslash included, so a\"b is returned with its
            // backslash. Inside character literals nothing is collected.
            if (state == String) {
                current += line.substr(i, 2);
            }
            // Steps over the escaped character; otherwise the quote in \" would close the string
            // too early.
            ++i;
        } else if (state == String && c == '"') {
            found.push_back(current);
            state = Code;
        } else if (state == Char && c == '\'') {
            state = Code;
        } else if (state == String) {
            current += c;
        }
    }
    return found;
}

std::string xmlText(std::string text) {
    // &amp; has to come last. "&amp;lt;" stands for the text "&lt;"; were the ampersand decoded
    // first, the pass for &lt; would turn it into "<".
    const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (const auto& [entity, character] : entities) {
        // The search goes on behind the character just put in, so "&amp;amp;" becomes "&amp;" and
        // is not decoded a second time.
        for (std::size_t at = text.find(entity); at != std::string::npos;
             at = text.find(entity, at + 1)) {
            text.replace(at, std::string(entity).size(), character);
        }
    }
    return text;
}

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, not
// an error.
std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// context and source together form the key looked up in the catalogue; where only serves the
// failure message, as path and line number or as the form's file name.
struct Text {
    std::string where;
    std::string context;
    std::string source;
};

// Every Chinese text the token can show: the string literals of the product's sources (log
// formats aside: log lines keep their fixed formats) and the strings of the forms.
std::vector<Text> shownTexts() {
    const std::filesystem::path root = ZEL_SOURCE_DIR;
    std::vector<Text> texts;
    for (const char* layer :
         {"app", "cli", "core", "platform", "qt", "screens", "service", "term", "ui", "wire"}) {
        // A missing folder is passed over, because the directory iterator would throw on it.
        if (!std::filesystem::exists(root / layer)) {
            continue;
        }
        for (const auto& file : std::filesystem::recursive_directory_iterator(root / layer)) {
            const std::string ext = file.path().extension().string();
            if (ext != ".cpp" && ext != ".h") {
                continue;
            }
            std::istringstream lines(readAll(file.path()));
            std::string line;
            int number = 0;
            while (std::getline(lines, line)) {
                ++number;
                // The test is made on the whole line, so every literal on a line with a log call
                // is left out, not just the format.
                if (line.find("logf(") != std::string::npos ||
                    line.find("logLine(") != std::string::npos) {
                    continue;
                }
                for (const std::string& literal : literalsOf(line)) {
                    if (hasChinese(literal)) {
                        texts.push_back({file.path().lexically_relative(root).string() + ":" +
                                             std::to_string(number),
                                         kCodeContext, literal});
                    }
                }
            }
        }
    }
    // A form's texts are translated under its class name, which is the context Qt uses for them,
    // so the name is needed before any string can be looked up.
    const std::regex className("<class>([^<]+)</class>");
    // Group 1 holds the attributes and is empty when the tag has none; group 2 is the text, still
    // with its XML entities.
    const std::regex string("<string( [^>]*)?>([^<]*)</string>");
    for (const auto& file : std::filesystem::directory_iterator(root / "resources")) {
        if (file.path().extension() != ".ui") {
            continue;
        }
        const std::string form = readAll(file.path());
        std::smatch name;
        if (!std::regex_search(form, name, className)) {
            // ADD_FAILURE records the failure and goes on, so the remaining forms are still
            // scanned. The ASSERT macros return without a value and cannot be used in a function
            // that returns a vector.
            ADD_FAILURE() << file.path() << " names no class";
            continue;
        }
        for (auto it = std::sregex_iterator(form.begin(), form.end(), string);
             it != std::sregex_iterator(); ++it) {
            const std::string attributes = (*it)[1];
            const std::string text = xmlText((*it)[2]);
            // notr="true" is how Qt Designer marks a string that is not to be translated.
            if (attributes.find("notr=\"true\"") == std::string::npos && hasChinese(text)) {
                texts.push_back({file.path().filename().string(), name[1], text});
            }
        }
    }
    return texts;
}

TEST(EnglishCatalogue, TranslatesEveryTextOfTheSourcesAndForms) {
    const std::vector<Text> texts = shownTexts();
    // The scan itself works: it finds the forms' and the screens' texts.
    ASSERT_GT(texts.size(), 40u);
    // Keyed by the pair, so a text translated for one form does not count as translated for
    // another form or for the code.
    std::set<std::pair<std::string, std::string>> catalogue;
    for (const CatalogueEntry& entry : englishCatalogue()) {
        catalogue.insert({entry.context, entry.source});
    }
    for (const Text& text : texts) {
        EXPECT_TRUE(catalogue.count({text.context, text.source}) == 1)
            << text.where << ": \"" << text.source << "\" (context " << text.context
            << ") has no English translation in resources/translations/zeltoken_en.ts";
    }
}

TEST(EnglishCatalogue, TheScanFindsLiteralsOutsideComments) {
    EXPECT_EQ(literalsOf(R"(x = "校准"; // "注释")"), std::vector<std::string>{"校准"});
    // Traces the hard cases: '"' opens no string, the escaped quote does not close one, and the
    // result holds a, backslash, quote, b.
    EXPECT_EQ(literalsOf(R"(f('"', "a\"b", "c"))"), (std::vector<std::string>{"a\\\"b", "c"}));
    EXPECT_TRUE(literalsOf("// \"校准\"").empty());
    EXPECT_TRUE(hasChinese("请检查您的验证码！"));
    EXPECT_TRUE(hasChinese("！"));
    // The ellipsis is also three bytes long, but it is U+2026, below the first range, so length
    // alone does not make a text Chinese.
    EXPECT_FALSE(hasChinese("OK …"));
}

}  // namespace
}  // namespace zel::i18n
