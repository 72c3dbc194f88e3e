#include "cli/Cli.h"

#include <array>
#include <cstdlib>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/Verbs.h"
#include "platform/FailureCause.h"
#include "platform/Log.h"
#include "platform/Platform.h"

namespace zel {

namespace cli {

namespace {

constexpr std::size_t kLogFileBytes = 256 * 1024;

// One row per verb; the order is the order of the usage text.
constexpr std::array kVerbs = {
    Verb{"code", kCodeVerbFlags, 0, 2, codeVerb, "print the six-digit code shown now",
         "--next  the next step's code instead\n"
         "--json  both codes, the seconds left and the step count, as one JSON object\n"
         "--copy  put the printed code on the clipboard as well, read back to check it; it is "
         "cleared after clipboard_clear_s seconds",
         "0 printed; 1 the verification code cannot be read, or it could not be copied; 2 no "
         "token is bound"},
    Verb{"send-code", "PHONE", 1, 1, sendCodeVerb,
         "ask the service to send a verification code to PHONE by SMS",
         "PHONE  the phone number, as the service knows it",
         "0 sent; 1 not sent, the reason on standard error"},
    Verb{"bind", "PHONE [CODE]", 1, 2, bindVerb,
         "bind the token to PHONE with the verification code received (or move it there); print "
         "the new code",
         "PHONE  the phone number the code was sent to\n"
         "CODE   the verification code; better left out: then it is read from a prompt that does "
         "not show it, or from the first line of standard input, where other users cannot see it",
         "0 bound and saved; 1 refused, no answer, or the binding could not be saved"},
    Verb{"watch", "", 0, 0, watchVerb,
         "show the code and the seconds left, redrawn every second until Ctrl-C; the next code "
         "in the last 10 seconds",
         "",
         "0 ended by Ctrl-C; 1 standard output cannot be written, or the verification code is "
         "missing; 2 no token is bound"},
    Verb{"calibrate", "", 0, 0, calibrateVerb, "set the clock offset from the service's time", "",
         "0 calibrated; 1 not, the reason on standard error"},
    Verb{"info", "", 0, 0, infoVerb,
         "print the bound phone number, the clock offset and the last clock measurement", "",
         "0 printed"},
    Verb{"check-update", "", 0, 0, checkUpdateVerb,
         "ask the store for another version; print the prompt when it lists one", "",
         "0 answered (the prompt printed when another version is listed); 1 no usable answer"},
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
    to << "usage: zeltoken [--verbose] VERB [ARGS]\n";
    for (const Verb& verb : kVerbs) {
        to << "  " << verbLine(verb) << '\n';
    }
}

constexpr const char* kEnvironmentAndFiles =
    "Environment:\n"
    "  ZELTOKEN_HOME      the token home (default $XDG_CONFIG_HOME/zeltoken, else "
    "~/.config/zeltoken)\n"
    "  ZELTOKEN_SETTINGS  the settings file instead of settings.ini in the token home\n"
    "  ZELTOKEN_LOG       \"stderr\": log on standard error instead of the log file\n"
    "  ZELTOKEN_MODULE_DIR  the modules' folder (default lib/zeltoken beside the program's "
    "bin)\n"
    "  LANG, LC_ALL, LC_MESSAGES  an English locale shows the texts in English\n"
    "Files, in the token home:\n"
    "  settings.ini       key = value settings (service_host, credential_store, ...)\n"
    "  preferences.json   the bound phone number, the clock offset, where the code is kept\n"
    "  credentials.json   the verification code, when it is not in the Secret Service\n"
    "  zeltoken.log       the log (at most 256 KiB, then zeltoken.log.1)\n"
    "Exit statuses: 0 success, 1 failure (the reason on standard error), 2 no token is "
    "bound, 64 usage error.\n";

void printHelp(std::ostream& to) {
    to << "zeltoken " << ZEL_VERSION << ": a phone-bound one-time-password token\n\n";
    printUsage(to);
    to << "\nVerbs:\n";
    for (const Verb& verb : kVerbs) {
        to << "  " << verb.name << std::string(14 - std::string_view(verb.name).size(), ' ')
           << verb.summary << '\n';
    }
    to << "\nOptions:\n"
          "  --verbose, -v   log on standard error as well as in the log file\n"
          "  --version, -V   print the version\n"
          "  --help, -h      this text; `zeltoken VERB --help` for one verb\n\n"
       << kEnvironmentAndFiles;
}

// One verb only: its usage, what it does, its options and its exit statuses.
void printVerbHelp(const Verb& verb, std::ostream& to) {
    to << "usage: " << verbLine(verb) << "\n  " << verb.summary << '\n';
    if (*verb.options != '\0') {
        to << "Options:\n";
        std::string_view options = verb.options;
        while (!options.empty()) {
            const std::size_t end = options.find('\n');
            to << "  " << options.substr(0, end) << '\n';
            options = end == std::string_view::npos ? std::string_view() : options.substr(end + 1);
        }
    }
    to << "Exit statuses: " << verb.exits << "; 64 usage error.\n";
}

// Where the log goes for a run of the command line: standard error with --verbose or
// ZELTOKEN_LOG=stderr, else the log file in the token home, so that the verbs' own output is
// all a script or a terminal sees.
void routeLog(bool verbose) {
    const char* chosen = std::getenv("ZELTOKEN_LOG");
    if (verbose || (chosen != nullptr && std::string_view(chosen) == "stderr")) {
        setLogFile({}, 0);
        return;
    }
    setLogFile(tokenHome() / "zeltoken.log", kLogFileBytes);
}

}  // namespace

int notBound(std::ostream& err) {
    err << "zeltoken: no token is bound yet; bind one with `zeltoken send-code PHONE` and "
           "`zeltoken bind PHONE`\n";
    return kExitUnbound;
}

int usageError(const Verb& verb, std::ostream& err) {
    err << "usage: " << verbLine(verb) << '\n';
    return kExitUsage;
}

}  // namespace cli

namespace {

using cli::kExitFailure;
using cli::Verb;

// Makes sure what was printed reached standard output: a script must not take a code that was
// never written for one that was.
int flushed(int status, std::ostream& out, std::ostream& err) {
    out.flush();
    if (!out) {
        err << "zeltoken: cannot write to standard output\n";
        return kExitFailure;
    }
    return status;
}

// Runs the verb, then says why it failed when the cause is known.
int runVerb(const Verb& verb, const std::vector<std::string>& args, std::istream& in,
            std::ostream& out, std::ostream& err) {
    (void)takeFailureCause();
    int status = verb.handler(args, in, out, err);
    if (status == kExitFailure) {
        if (std::string cause = takeFailureCause(); !cause.empty()) {
            err << "zeltoken: " << cause << '\n';
        }
    }
    return flushed(status, out, err);
}

}  // namespace

int runCli(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
           std::ostream& err) {
    using namespace cli;
    std::vector<std::string> rest = args;
    bool verbose = false;
    while (!rest.empty() && (rest[0] == "--verbose" || rest[0] == "-v")) {
        verbose = true;
        rest.erase(rest.begin());
    }
    if (rest.empty()) {
        printUsage(err);
        return kExitUsage;
    }
    const std::string& first = rest[0];
    if (first == "--version" || first == "-V") {
        out << "zeltoken " << ZEL_VERSION << '\n';
        return flushed(kExitOk, out, err);
    }
    if (first == "--help" || first == "-h" || first == "help") {
        if (rest.size() > 1) {
            const Verb* verb = findVerb(rest[1]);
            if (verb == nullptr || rest.size() > 2) {
                err << "zeltoken: no such verb '" << rest[1] << "'\n";
                printUsage(err);
                return kExitUsage;
            }
            printVerbHelp(*verb, out);
        } else {
            printHelp(out);
        }
        return flushed(kExitOk, out, err);
    }
    const Verb* verb = findVerb(first);
    if (verb == nullptr) {
        err << "zeltoken: unknown verb '" << first << "'\n";
        printUsage(err);
        return kExitUsage;
    }
    const std::vector<std::string> verbArgs(rest.begin() + 1, rest.end());
    if (verbArgs.size() == 1 && (verbArgs[0] == "--help" || verbArgs[0] == "-h")) {
        printVerbHelp(*verb, out);
        return flushed(kExitOk, out, err);
    }
    const auto count = static_cast<int>(verbArgs.size());
    if (count < verb->minArgs || count > verb->maxArgs) {
        return usageError(*verb, err);
    }

    if (platform().preferences != nullptr) {
        return runVerb(*verb, verbArgs, in, out, err);
    }
    routeLog(verbose);
    Result<std::unique_ptr<RealPlatform>> real = RealPlatform::create(tokenHome());
    if (!real) {
        err << "zeltoken: " << real.error() << '\n';
        return kExitFailure;
    }
    // Puts platform() back as it was when the verb is done.
    const ScopedPlatform restore(platform());
    real.value()->install();
    return runVerb(*verb, verbArgs, in, out, err);
}

}  // namespace zel
