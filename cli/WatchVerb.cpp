#include <unistd.h>

#include <iostream>
#include <ostream>
#include <string>

#include "cli/AppSession.h"
#include "cli/Verbs.h"
#include "screens/ZelPassViewController.h"

namespace zel::cli {

int watchVerb(const std::vector<std::string>& /*args*/, std::istream& /*in*/, std::ostream& out,
              std::ostream& err) {
    AppSession session(out);
    if (!session.launch(err)) {
        return kExitFailure;
    }
    if (!session.bound()) {
        return notBound(err);
    }
    auto* pass = session.loadedTab<ZelPassViewController>(0);
    if (pass == nullptr || pass->lblPass == nullptr || pass->lblTime == nullptr) {
        err << "zeltoken: the password screen is missing\n";
        return kExitFailure;
    }
    // On a terminal the line is redrawn in place; into a pipe each change is a line of its own.
    const bool inPlace = &out == &std::cout && ::isatty(STDOUT_FILENO) == 1;
    std::string shown;
    auto render = [&] {
        const std::string line = pass->lblPass->text() + "  " + pass->lblTime->text();
        if (line == shown) {
            return;
        }
        shown = line;
        if (inPlace) {
            out << "\r\033[K" << line << std::flush;
        } else {
            out << line << '\n' << std::flush;
        }
        if (!out) {
            // Nobody reads the lines any more (a full disk, a closed pipe): stop.
            session.face().runLoop.stop(kExitFailure);
        }
    };
    auto& loop = session.face().runLoop;
    // Ctrl-C is caught from before the first line on, so that it always ends with status 0.
    const term::TerminalRunLoop::StopOnInterrupt interrupt(loop);
    render();
    loop.setAfterTurn(render);
    const int status = loop.run();
    if (inPlace) {
        out << '\n';
    }
    out.flush();
    return status;
}

}  // namespace zel::cli
