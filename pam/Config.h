#pragma once
// The module's arguments, as a PAM stack's line gives them ("url=... key_file=... mode=code").
// Parsing is pure: no file is opened and nothing is looked up here.
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zel::pam {

enum class Mode {
    Code,             // the module's own prompt asks for the code alone
    PasswordAndCode,  // one prompt: the password, then the six digits; the password goes on
};

struct Config {
    std::string verifyUrl;  // url= with "/v2/Verify" appended
    std::string caFile;     // ca_file=: the authority for an https service; empty: the system's
    std::string keyFile;    // key_file=: the relying party's Bearer key
    std::chrono::milliseconds timeout{5000};  // timeout_ms=: the whole request's budget
    Mode mode = Mode::Code;
    std::string skipGroup;  // skip_group=: members get PAM_IGNORE; empty: nobody is skipped
    std::string prompt;     // prompt=, else the default of the mode and the language
};

inline constexpr std::chrono::milliseconds kMaxTimeout{600000};

// The configuration, or the reason the arguments make none (for the log; it holds no secret
// because no argument is a secret: the key lives in its file). Every argument is
// `name=value`; an unknown name, a repeated one, a missing url= or key_file=, a url= that is
// not http:// or https://, a timeout_ms= outside 1..600000 or a mode= other than `code` and
// `password+code` is refused.
struct ConfigResult {
    std::optional<Config> config;
    std::string error;
};
ConfigResult parseConfig(std::span<const char* const> args, bool english);

// The default prompt of a mode: Chinese, or English under an English locale.
std::string defaultPrompt(Mode mode, bool english);

// The language rule of the product's texts: the first of LC_ALL, LC_MESSAGES, LANG that is set
// and not empty decides; "en", "en_*", "en.*" and "en@*" are English, everything else Chinese.
bool isEnglishLocale(const char* lcAll, const char* lcMessages, const char* lang);

}  // namespace zel::pam
