#include <ostream>

#include "cli/AppSession.h"
#include "cli/Verbs.h"
#include "platform/FailureCause.h"
#include "screens/ZelPassViewController.h"

namespace zel::cli {

int checkUpdateVerb(const std::vector<std::string>& /*args*/, std::istream& /*in*/,
                    std::ostream& out, std::ostream& /*err*/) {
    // The check runs when a password screen first appears; its prompt is the output. The
    // screen's view is not needed for it, so no token is read.
    AppSession session(out);
    ZelPassViewController screen;
    screen.viewDidAppear(false);
    // No prompt means "no other version" only when the store answered: a lookup that got no
    // usable answer is a failure, its cause said on standard error.
    return noticedFailureCause().empty() ? kExitOk : kExitFailure;
}

}  // namespace zel::cli
