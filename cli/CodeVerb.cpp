#include <ostream>
#include <string>

#include "cli/ClipboardHandOff.h"
#include "cli/Verbs.h"
#include "core/TokenCode.h"
#include "core/TokenStore.h"
#include "platform/Locale.h"
#include "platform/Platform.h"

namespace zel::cli {

namespace {

enum class CodeForm { Current, Next, Json };

// One JSON object on one line; every value is digits or a number, so nothing needs escaping.
std::string jsonLine(const TokenCodes& codes) {
    return "{\"code\": \"" + codes.code + "\", \"next\": \"" + codes.next +
           "\", \"seconds_left\": " + std::to_string(codes.secondsLeft) +
           ", \"step\": " + std::to_string(codes.step) + "}";
}

}  // namespace

int codeVerb(const std::vector<std::string>& args, std::istream& /*in*/, std::ostream& out,
             std::ostream& err) {
    CodeForm form = CodeForm::Current;
    bool copy = false;
    for (const std::string& arg : args) {
        if (arg == "--copy" && !copy) {
            copy = true;
            continue;
        }
        const CodeForm asked = arg == "--next"   ? CodeForm::Next
                               : arg == "--json" ? CodeForm::Json
                                                 : CodeForm::Current;
        if (asked == CodeForm::Current || form != CodeForm::Current) {
            err << i18n::format("用法：%1", {std::string("zeltoken code ") + kCodeVerbFlags})
                << '\n';
            return kExitUsage;
        }
        form = asked;
    }
    TokenStore store = TokenStore::current();
    if (store.boundPhone().empty()) {
        return notBound(err);
    }
    // The password screen's derivation, except that an unreadable verification code is an
    // error here rather than the code of an empty secret, which a script would take as valid.
    // The next step's code is derived only when it is shown.
    const std::int64_t epoch = platform().settings->tokenEpoch;
    const Result<TokenCodes> codes = [&]() -> Result<TokenCodes> {
        if (form != CodeForm::Current) {
            return readTokenCodes(store, *platform().clock, epoch);
        }
        Result<std::string> code = readTokenCode(store, *platform().clock, epoch);
        if (!code) {
            return Result<TokenCodes>::failure(code.code(), code.error());
        }
        TokenCodes current;
        current.code = std::move(code).value();
        return current;
    }();
    if (!codes) {
        err << "zeltoken: " << codes.error() << '\n';
        return kExitFailure;
    }
    if (copy) {
        // The code printed is the code copied: the next one with --next.
        const std::string& digits =
            form == CodeForm::Next ? codes.value().next : codes.value().code;
        const int clearSeconds = platform().settings->clipboardClearSeconds;
        if (Status copied = copyToClipboard(digits, clearSeconds); !copied) {
            err << "zeltoken: " << copied.error() << '\n';
            return kExitFailure;
        }
        err << "zeltoken: "
            << (clearSeconds > 0 ? i18n::format("已复制；%1 秒后剪贴板中若仍是这个密码则清除",
                                                {std::to_string(clearSeconds)})
                                 : i18n::tr("已复制"))
            << '\n';
    }
    switch (form) {
        case CodeForm::Current:
            out << codes.value().code << '\n';
            break;
        case CodeForm::Next:
            out << codes.value().next << '\n';
            break;
        case CodeForm::Json:
            out << jsonLine(codes.value()) << '\n';
            break;
    }
    return kExitOk;
}

}  // namespace zel::cli
