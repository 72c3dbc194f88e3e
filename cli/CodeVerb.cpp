#include <ostream>

#include "cli/Verbs.h"
#include "core/TokenCode.h"
#include "core/TokenStore.h"
#include "platform/Platform.h"

namespace zel::cli {

int codeVerb(const std::vector<std::string>& /*args*/, std::istream& /*in*/, std::ostream& out,
             std::ostream& err) {
    TokenStore store = TokenStore::current();
    if (store.boundPhone().empty()) {
        return notBound(err);
    }
    // The password screen's derivation, except that an unreadable verification code is an
    // error here rather than the code of an empty secret, which a script would take as valid.
    Result<std::string> code =
        readTokenCode(store, *platform().clock, platform().settings->tokenEpoch);
    if (!code) {
        err << "zeltoken: " << code.error() << '\n';
        return kExitFailure;
    }
    out << code.value() << '\n';
    return kExitOk;
}

}  // namespace zel::cli
