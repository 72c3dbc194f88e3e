#include "cli/Cli.h"

#include <array>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/Verbs.h"
#include "platform/Platform.h"

namespace zel {

namespace cli {

namespace {

// One row per verb; the order is the order of the usage text.
constexpr std::array kVerbs = {
    Verb{"code", kCodeVerbFlags, 0, 2, codeVerb},    Verb{"send-code", "PHONE", 1, 1, sendCodeVerb},
    Verb{"bind", "PHONE CODE", 2, 2, bindVerb},      Verb{"watch", "", 0, 0, watchVerb},
    Verb{"calibrate", "", 0, 0, calibrateVerb},      Verb{"info", "", 0, 0, infoVerb},
    Verb{"check-update", "", 0, 0, checkUpdateVerb},
};

const Verb* findVerb(std::string_view name) {
    for (const Verb& verb : kVerbs) {
        if (name == verb.name) {
            return &verb;
        }
    }
    return nullptr;
}

// "zeltoken VERB ARGS", as the usage texts show a verb.
std::string verbLine(const Verb& verb) {
    std::string line = std::string("zeltoken ") + verb.name;
    if (*verb.usage != '\0') {
        line += ' ';
        line += verb.usage;
    }
    return line;
}

void printUsage(std::ostream& to) {
    to << "usage: zeltoken VERB [ARGS]\n";
    for (const Verb& verb : kVerbs) {
        to << "  " << verbLine(verb) << '\n';
    }
}

}  // namespace

int notBound(std::ostream& err) {
    err << "zeltoken: no token is bound yet; bind one with `zeltoken send-code PHONE` and "
           "`zeltoken bind PHONE CODE`\n";
    return kExitUsage;
}

int usageError(const Verb& verb, std::ostream& err) {
    err << "usage: " << verbLine(verb) << '\n';
    return kExitUsage;
}

}  // namespace cli

int runCli(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
           std::ostream& err) {
    using namespace cli;
    if (args.empty()) {
        printUsage(err);
        return kExitUsage;
    }
    if (args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
        printUsage(out);
        return kExitOk;
    }
    const Verb* verb = findVerb(args[0]);
    if (verb == nullptr) {
        err << "zeltoken: unknown verb '" << args[0] << "'\n";
        printUsage(err);
        return kExitUsage;
    }
    const std::vector<std::string> verbArgs(args.begin() + 1, args.end());
    const auto count = static_cast<int>(verbArgs.size());
    if (count < verb->minArgs || count > verb->maxArgs) {
        return usageError(*verb, err);
    }

    if (platform().preferences != nullptr) {
        return verb->handler(verbArgs, in, out, err);
    }
    Result<std::unique_ptr<RealPlatform>> real = RealPlatform::create(tokenHome());
    if (!real) {
        err << "zeltoken: " << real.error() << '\n';
        return kExitFailure;
    }
    // Puts platform() back as it was when the verb is done.
    const ScopedPlatform restore(platform());
    real.value()->install();
    return verb->handler(verbArgs, in, out, err);
}

}  // namespace zel
