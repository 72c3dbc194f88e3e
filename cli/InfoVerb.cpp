#include <ostream>

#include "cli/AppSession.h"
#include "cli/Verbs.h"
#include "core/TokenStore.h"
#include "screens/ZelPassViewController.h"

namespace zel::cli {

int infoVerb(const std::vector<std::string>& /*args*/, std::istream& /*in*/, std::ostream& out,
             std::ostream& err) {
    AppSession session(out);
    if (!session.launch(err)) {
        return kExitFailure;
    }
    const Word offset = TokenStore::current().clockOffset();
    auto* pass = session.loadedTab<ZelPassViewController>(0);
    if (pass == nullptr) {
        out << "phone: (not bound)\n";
    } else {
        // The info button: the overlay shows the bound phone number, read afresh.
        pass->btnDisInfo(nullptr);
        out << "phone: " << (pass->lblUserId != nullptr ? pass->lblUserId->text() : "") << '\n';
    }
    out << "offset: " << offset << '\n';
    return kExitOk;
}

}  // namespace zel::cli
