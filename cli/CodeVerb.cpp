#include <ostream>
#include <string>

#include "cli/Verbs.h"
#include "core/TokenCode.h"
#include "core/TokenStore.h"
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
    for (const std::string& arg : args) {
        const CodeForm asked = arg == "--next"   ? CodeForm::Next
                               : arg == "--json" ? CodeForm::Json
                                                 : CodeForm::Current;
        if (asked == CodeForm::Current || form != CodeForm::Current) {
            err << "usage: zeltoken code " << kCodeVerbFlags << '\n';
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
    Result<TokenCodes> codes =
        readTokenCodes(store, *platform().clock, platform().settings->tokenEpoch);
    if (!codes) {
        err << "zeltoken: " << codes.error() << '\n';
        return kExitFailure;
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
