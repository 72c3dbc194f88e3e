/*
 * Turns the module's argument list into a Config, or into the reason there is none. parseConfig
 * goes through the arguments once and judges each value as it meets it, stopping at the first bad
 * one. What depends on several arguments waits until the loop is over, so their order does not
 * matter: the required ones, the final address and the default prompt. The caller works out the
 * language with isEnglishLocale and passes it in.
 */
#include "pam/Config.h"

#include <charconv>
#include <set>
#include <system_error>

namespace zel::pam {

namespace {

// substr stops at the end of `text`, so a text shorter than the prefix compares unequal instead of
// being read past its end.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// A base address: http or https, a host, no query or fragment (the path is the module's),
// nothing a request line cannot carry.
bool isServiceUrl(std::string_view url) {
    std::string_view rest;
    if (startsWith(url, "https://")) {
        rest = url.substr(8);
    } else if (startsWith(url, "http://")) {
        rest = url.substr(7);
    } else {
        return false;
    }
    if (rest.empty() || rest.front() == '/') {
        return false;
    }
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '?' || c == '#') {
            return false;
        }
    }
    return true;
}

}  // namespace

bool isEnglishLocale(const char* lcAll, const char* lcMessages, const char* lang) {
    // The first value that is set and not empty returns at once: LC_ALL=zh_CN with LANG=en_US
    // gives false.
    for (const char* value : {lcAll, lcMessages, lang}) {
        if (value != nullptr && *value != '\0') {
            const std::string_view locale(value);
            // startsWith proves two characters and the size test comes before locale[2], so "en"
            // alone is not indexed past its end; "eng" fails on its 'g'.
            return startsWith(locale, "en") &&
                   (locale.size() == 2 || locale[2] == '_' || locale[2] == '.' || locale[2] == '@');
        }
    }
    return false;
}

std::string defaultPrompt(Mode mode, bool english) {
    if (mode == Mode::PasswordAndCode) {
        return english ? "Password and one-time password: " : "密码后接动态密码: ";
    }
    return english ? "One-time password: " : "动态密码: ";
}

ConfigResult parseConfig(std::span<const char* const> args, bool english) {
    Config config;
    std::string url;
    bool promptGiven = false;
    std::set<std::string, std::less<>> seen;
    auto fail = [](std::string why) { return ConfigResult{std::nullopt, std::move(why)}; };
    for (const char* arg : args) {
        // A null argument becomes an empty text, which has no '=' and is refused below.
        const std::string_view text(arg != nullptr ? arg : "");
        const std::size_t eq = text.find('=');
        if (eq == std::string_view::npos || eq == 0) {
            return fail("unknown argument \"" + std::string(text.substr(0, 64)) + "\"");
        }
        const std::string_view name = text.substr(0, eq);
        // Only the first '=' splits, so "prompt=a=b" gives the value "a=b".
        const std::string_view value = text.substr(eq + 1);
        if (!seen.insert(std::string(name)).second) {
            return fail("argument " + std::string(name) + "= given twice");
        }
        if (name == "url") {
            if (!isServiceUrl(value)) {
                return fail("url= must be an http:// or https:// address without a query");
            }
            url = value;
        } else if (name == "ca_file") {
            if (value.empty()) {
                return fail("ca_file= names no file");
            }
            config.caFile = value;
        } else if (name == "key_file") {
            if (value.empty()) {
                return fail("key_file= names no file");
            }
            config.keyFile = value;
        } else if (name == "timeout_ms") {
            long long ms = 0;
            // from_chars skips no blanks and stops at the first character that is no digit, so
            // "50ms" ends early and is refused; an empty or overflowing value sets `ec`.
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
            if (ec != std::errc() || end != value.data() + value.size() || ms < 1 ||
                ms > kMaxTimeout.count()) {
                return fail("timeout_ms= must be a whole number from 1 to 600000");
            }
            config.timeout = std::chrono::milliseconds(ms);
        } else if (name == "mode") {
            if (value == "code") {
                config.mode = Mode::Code;
            } else if (value == "password+code") {
                config.mode = Mode::PasswordAndCode;
            } else {
                return fail("mode= must be code or password+code");
            }
        } else if (name == "skip_group") {
            if (value.empty()) {
                return fail("skip_group= names no group");
            }
            config.skipGroup = value;
        } else if (name == "prompt") {
            config.prompt = value;
            // Kept apart from the text, so that "prompt=" keeps its empty prompt and does not get
            // the default.
            promptGiven = true;
        } else {
            return fail("unknown argument " + std::string(name.substr(0, 64)) + "=");
        }
    }
    if (url.empty()) {
        return fail("url= is missing");
    }
    if (config.keyFile.empty()) {
        return fail("key_file= is missing");
    }
    while (url.back() == '/') {
        url.pop_back();
    }
    config.verifyUrl = url + "/v2/Verify";
    if (!promptGiven) {
        config.prompt = defaultPrompt(config.mode, english);
    }
    return ConfigResult{std::move(config), {}};
}

}  // namespace zel::pam
