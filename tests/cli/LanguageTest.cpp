// Black-box: the built zeltoken prints the screens' texts in English under an English locale
// and byte for byte in Chinese under every other, by LC_ALL, LC_MESSAGES, LANG precedence.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/RunProcess.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TempDir.h"

namespace zel {
namespace {

// Runs the built binary with chosen locale variables and judges the language of what it prints. A
// table test pins the exact calibration alert for each combination of variables. The parameterised
// fixture collects lines from runs in bound, credential-less and unbound homes against a scripted
// loopback server, then passes them to hasChinese or isEnglish, depending on the locale. The two
// checks are not opposites: a line of digits is neither, so it passes under both. The last test
// exercises isEnglish on fixed lines, because a check that matched nothing would let the
// non-English runs pass unseen.
TEST(CliLanguage, TheCalibrationAlertFollowsTheLocale) {
    struct Row {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        const char* out;
    };
    // An empty variable is passed over, not taken as a choice: with LC_ALL empty,
    // LC_MESSAGES=en_GB.UTF-8 beats LANG=zh_CN.UTF-8 and gives English. A set LC_ALL=C does count,
    // so it beats LANG=en_US.UTF-8 and gives Chinese.
    const Row rows[] = {
        {"", "", "C", "校准失败\n"},
        {"", "", "C.UTF-8", "校准失败\n"},
        {"", "", "zh_CN.UTF-8", "校准失败\n"},
        {"", "", "fr_FR.UTF-8", "校准失败\n"},
        {"", "", "", "校准失败\n"},
        {"", "", "en_US.UTF-8", "Calibration failed\n"},
        {"", "en_GB.UTF-8", "zh_CN.UTF-8", "Calibration failed\n"},
        {"C", "", "en_US.UTF-8", "校准失败\n"},
        {"en_US.UTF-8", "", "C", "Calibration failed\n"},
    };
    test::TempDir home;
    // Unbound, and the service's port closed: the bind screen's calibration fails at once.
    home.write("settings.ini", "service_host = 127.0.0.1:1\ncredential_store = file\n");
    for (const Row& row : rows) {
        // All three variables are passed even when empty, since runProcess lets the others through
        // from the environment of the test run; a name left out here could bring in the
        // developer's own locale.
        const std::vector<std::string> env = {
            "ZELTOKEN_HOME=" + home.path().string(), std::string("LC_ALL=") + row.lcAll,
            std::string("LC_MESSAGES=") + row.lcMessages, std::string("LANG=") + row.lang};
        const test::ProcessOutcome r = test::runProcess({ZEL_ZELTOKEN_BINARY, "calibrate"}, env);
        const std::string name = std::string(row.lcAll) + "/" + row.lcMessages + "/" + row.lang;
        EXPECT_EQ(r.status, 1) << name << ": " << r.err;
        EXPECT_EQ(r.out, row.out) << name;
    }
}

// True when `line` holds a Chinese character (CJK ideographs, CJK and full-width punctuation).
bool hasChinese(const std::string& line) {
    // Adding to i keeps both following bytes in range and handles lines shorter than three bytes;
    // size() - 2 would wrap around for them. Stepping by one byte is enough, because a UTF-8
    // continuation byte (10xxxxxx) cannot pass the lead-byte test.
    for (std::size_t i = 0; i + 2 < line.size(); ++i) {
        const auto lead = static_cast<unsigned char>(line[i]);
        if ((lead & 0xF0u) == 0xE0u) {
            // For 校, bytes E6 A0 A1: 6 << 12 is 0x6000, 0x20 << 6 is 0x800, and 0x21 completes
            // U+6821, which lies in the first range.
            const unsigned cp = ((lead & 0x0Fu) << 12) |
                                ((static_cast<unsigned char>(line[i + 1]) & 0x3Fu) << 6) |
                                (static_cast<unsigned char>(line[i + 2]) & 0x3Fu);
            // Typographic marks such as U+2019 or U+2026 lie below 0x3000, so an English line may
            // use them. The full-width colon U+FF1A falls in the second range.
            if ((cp >= 0x3000 && cp <= 0x9FFF) || (cp >= 0xFF00 && cp <= 0xFFEF)) {
                return true;
            }
        }
    }
    return false;
}

// True when `line` says something in English: a word of letters left once the command syntax
// it may quote (zeltoken and its verbs, options, placeholders, `...`, JSON keys) is taken out.
bool isEnglish(const std::string& line) {
    // Static, so the patterns are compiled once and not for each line. The word after "zeltoken "
    // goes too, whatever it is, so an English sentence is recognised by its remaining words.
    static const std::regex syntax(
        R"re(`[^`]*`|zeltoken( [a-z-]+)?|--?[a-z]+|\b[A-Z_]{2,}\b|\[[^\]]*\]|"[a-z_]+":)re");
    static const std::regex word(R"re([A-Za-z]{2,})re");
    // Each removed piece becomes a space, not nothing; otherwise single letters on its two sides
    // could join into a false word. A line mixing Chinese with English words counts as not
    // English.
    return !hasChinese(line) && std::regex_search(std::regex_replace(line, syntax, " "), word);
}

// Every verb's outputs, help and failure causes of one locale: each run with its lines.
class OneLanguage : public ::testing::TestWithParam<const char*> {
protected:
    // The activation patterns differ by the comma: send-code's path has none and gets 429, bind's
    // has one and gets 401. The lookup gets a 200 whose body is not JSON, so these verbs print
    // their failure texts.
    OneLanguage() {
        server_.answer("GET", "/UtcNow/", 200, "2025-12-18 12:00:00");
        server_.answer("PUT", "/v2/Activation/[^,]*", 429, "");
        server_.answer("PUT", "/v2/Activation/[^,]*,[^,]*/", 401, "");
        server_.answer("GET", "/lookup", 200, "<html>busy</html>");
    }
    void writeHome(const test::TempDir& home, const char* preferences, const char* credentials) {
        home.write("settings.ini", "service_host = " + server_.hostPort() + "\nstore_host = " +
                                       server_.hostPort() + "\ncredential_store = file\n");
        home.write("preferences.json", preferences);
        if (credentials != nullptr) {
            home.write("credentials.json", credentials);
        }
    }
    // Each line of the runs of `runs` in `home`, with the run that printed it.
    std::vector<std::pair<std::string, std::string>> lines(
        const test::TempDir& home, const std::vector<std::vector<std::string>>& runs,
        const char* input = nullptr) {
        std::vector<std::pair<std::string, std::string>> all;
        for (const auto& args : runs) {
            std::vector<std::string> argv;
            // The blank entries replace inherited values: LC_ALL or LC_MESSAGES would outrank the
            // LANG under test, and a desktop's display could change what `code --copy` prints.
            std::vector<std::string> env = {"ZELTOKEN_HOME=" + home.path().string(),
                                            std::string("LANG=") + GetParam(),
                                            "LC_ALL=",
                                            "LC_MESSAGES=",
                                            "DISPLAY=",
                                            "WAYLAND_DISPLAY="};
            if (input != nullptr) {
                // runProcess ties standard input to /dev/null, so a shell pipe supplies the line.
                // The binary pushed next becomes $0 and its arguments "$@".
                argv = {"sh", "-c", R"(printf '%s\n' "$ZEL_TEST_INPUT" | "$0" "$@")"};
                env.push_back(std::string("ZEL_TEST_INPUT=") + input);
            }
            argv.push_back(ZEL_ZELTOKEN_BINARY);
            argv.insert(argv.end(), args.begin(), args.end());
            const test::ProcessOutcome r = test::runProcess(argv, env);
            std::string name;
            for (const auto& a : args) {
                name += a + " ";
            }
            std::istringstream text(r.out + r.err);
            for (std::string line; std::getline(text, line);) {
                if (!line.empty()) {
                    all.emplace_back(name, line);
                }
            }
        }
        return all;
    }
    // The order matters: the server is stopped last, since the earlier runs need its scripted
    // answers, and the bound home is then used again for the no-answer texts.
    std::vector<std::pair<std::string, std::string>> everyText() {
        std::vector<std::pair<std::string, std::string>> all;
        auto add = [&all](const std::vector<std::pair<std::string, std::string>>& more) {
            all.insert(all.end(), more.begin(), more.end());
        };
        std::vector<std::vector<std::string>> helps = {
            {"help"}, {"--help"}, {}, {"frobnicate"}, {"code", "now"}, {"help", "frobnicate"}};
        for (const char* verb :
             {"code", "send-code", "bind", "watch", "calibrate", "info", "check-update"}) {
            helps.push_back({verb, "--help"});
        }
        test::TempDir bound;
        writeHome(bound, R"({"sn":"13800138000","time":7,"secr_store":"file"})",
                  R"({"secr":"482913"})");
        add(lines(bound, helps));
        add(lines(bound, {{"code"},
                          {"code", "--next"},
                          {"code", "--copy"},
                          {"info"},
                          {"send-code", "13800138000"},
                          {"check-update"},
                          {"calibrate"},
                          {"bind", "13800138000", "111111"}}));
        add(lines(bound, {{"bind", "13800138000"}}, "111111"));
        add(lines(bound, {{"bind", "13800138000"}}));  // nothing on standard input
        test::TempDir lost;                            // bound, its credentials.json gone
        writeHome(lost, R"({"sn":"13800138000","secr_store":"file"})", nullptr);
        // watch is run only in the homes without a usable binding; with one it would go on until
        // runProcess killed it and reported a failure.
        add(lines(lost, {{"code"}, {"code", "--json"}, {"watch"}, {"info"}}));
        test::TempDir unbound;
        writeHome(unbound, "{}", nullptr);
        add(lines(unbound, {{"code"}, {"watch"}, {"send-code", "13800138000"}}));
        server_.stop();  // no answer at all
        add(lines(bound, {{"calibrate"}, {"check-update"}, {"send-code", "13800138000"}}));
        return all;
    }

    // GoogleTest builds a new fixture for each locale, so stopping the server in one leaves the
    // next unaffected.
    test::LoopbackServer server_;
};

TEST_P(OneLanguage, EveryTextOfARunIsInTheLanguageOfItsLocale) {
    const bool english = std::string(GetParam()).rfind("en", 0) == 0;
    const auto all = everyText();
    // Without a floor on the count, runs that printed nothing would pass the loop below.
    ASSERT_GT(all.size(), 60u);
    for (const auto& [run, line] : all) {
        if (std::getenv("ZEL_SHOW_LINES") != nullptr) {
            std::printf("%s| %s\n", run.c_str(), line.c_str());
        }
        if (english) {
            EXPECT_FALSE(hasChinese(line)) << "zeltoken " << run << "printed: " << line;
        } else {
            EXPECT_FALSE(isEnglish(line)) << "zeltoken " << run << "printed: " << line;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Locales, OneLanguage,
                         ::testing::Values("C.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8", "en_US.UTF-8"),
                         [](const auto& row) {
                             std::string name = row.param;
                             // GoogleTest does not accept dots or dashes in test names:
                             // "en_US.UTF-8" becomes "en_USUTF8".
                             std::erase_if(name, [](char c) { return c == '.' || c == '-'; });
                             return name;
                         });

// A plain TEST, so no server is started; the parameterised suite is registered as
// Locales/OneLanguage and does not clash with this name.
TEST(OneLanguage, TheCheckFindsEnglishAndLeavesCommandSyntax) {
    EXPECT_TRUE(isEnglish("zeltoken: no answer from the service"));
    EXPECT_TRUE(isEnglish("usage: zeltoken code"));
    // The verb goes with "zeltoken" and PHONE as a placeholder in capitals, which leaves only
    // spaces.
    EXPECT_FALSE(isEnglish("  zeltoken send-code PHONE"));
    EXPECT_FALSE(isEnglish("用法：zeltoken code [--next | --json] [--copy]"));
    EXPECT_FALSE(isEnglish("705145"));
    EXPECT_FALSE(isEnglish(R"({"code": "705145", "next": "616758", "seconds_left": 60})"));
    EXPECT_FALSE(isEnglish("zeltoken 0.9.0"));
}

}  // namespace
}  // namespace zel
