#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <istream>
#include <ostream>
#include <string>

#include "cli/PhoneAction.h"
#include "cli/Verbs.h"
#include "core/TokenCode.h"
#include "core/TokenStore.h"
#include "platform/Locale.h"
#include "platform/Platform.h"
#include "service/UseCases.h"

namespace zel::cli {

namespace {

// Turns the terminal's echo off for as long as it lives, and back on after.
class NoEcho {
public:
    explicit NoEcho(int fd) : fd_(fd) {
        if (::tcgetattr(fd_, &saved_) == 0) {
            termios quiet = saved_;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
        }
    }
    ~NoEcho() {
        if (active_) {
            (void)::tcsetattr(fd_, TCSAFLUSH, &saved_);
        }
    }
    NoEcho(const NoEcho&) = delete;
    NoEcho& operator=(const NoEcho&) = delete;

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

// The verification code of `bind PHONE`: typed at a prompt that does not echo it when standard
// input is a terminal, else the first line of standard input. Never on the command line, where
// every user of the machine can read it (/proc/PID/cmdline).
bool readCode(std::istream& in, std::ostream& err, std::string& code) {
    const bool terminal = &in == &std::cin && ::isatty(STDIN_FILENO) == 1;
    if (!terminal) {
        return static_cast<bool>(std::getline(in, code));
    }
    err << i18n::tr(kCodePrompt) << std::flush;
    bool read = false;
    {
        const NoEcho quiet(STDIN_FILENO);
        read = static_cast<bool>(std::getline(in, code));
    }
    err << '\n';
    return read;
}

}  // namespace

int bindVerb(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
             std::ostream& err) {
    std::string secret;
    if (args.size() == 2) {
        secret = args[1];
        err << "zeltoken: " << i18n::tr(kCodeOnCommandLine) << '\n';
    } else if (!readCode(in, err, secret)) {
        err << "zeltoken: " << i18n::tr(kNoCodeOnInput) << '\n';
        return kExitFailure;
    }
    if (!secret.empty() && secret.back() == '\r') {
        secret.pop_back();  // a line typed on another system's terminal
    }
    const usecases::NetworkGate gate = preparePhoneAction();
    const BindOutcome outcome = usecases::networkAllows(gate) ? usecases::bindPhone(args[0], secret)
                                                              : BindOutcome::NoNetwork;
    if (outcome != BindOutcome::Bound) {
        printAlert(alertFor(outcome), out);
        return kExitFailure;
    }
    // What the password screen shows now, as `zeltoken code` prints it.
    TokenStore store = TokenStore::current();
    Result<std::string> code =
        readTokenCode(store, *platform().clock, platform().settings->tokenEpoch);
    if (!code) {
        err << "zeltoken: " << i18n::format("已绑定，但无法读回新的绑定：%1", {code.error()})
            << '\n';
        return kExitFailure;
    }
    out << code.value() << '\n';
    return kExitOk;
}

}  // namespace zel::cli
