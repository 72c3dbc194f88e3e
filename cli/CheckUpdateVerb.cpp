#include <ostream>

#include "cli/Verbs.h"
#include "platform/FailureCause.h"
#include "service/UseCases.h"

namespace zel::cli {

int checkUpdateVerb(const std::vector<std::string>& /*args*/, std::istream& /*in*/,
                    std::ostream& out, std::ostream& /*err*/) {
    // The check a password screen runs when it first appears; its prompt is the output. No
    // token is read.
    if (usecases::checkForUpdate()) {
        printAlert({alertText::kUpdate, alertText::kUpdateMessage}, out);
    }
    // No prompt means "no other version" only when the store answered: a lookup that got no
    // usable answer is a failure, its cause said on standard error.
    return noticedFailureCause().empty() ? kExitOk : kExitFailure;
}

}  // namespace zel::cli
