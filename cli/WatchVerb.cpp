#include <unistd.h>

#include <iostream>
#include <optional>
#include <ostream>
#include <string>

#include "app/LaunchChoice.h"
#include "cli/Verbs.h"
#include "core/TokenCode.h"
#include "core/TokenStore.h"
#include "platform/Locale.h"
#include "platform/Platform.h"
#include "service/MavTools.h"
#include "service/UseCases.h"
#include "term/TerminalRunLoop.h"

namespace zel::cli {

namespace {

// The binding the line comes from, read once and again only while its verification code cannot
// be read (a locked keyring), as the password screen keeps it.
struct WatchedBinding {
    std::string phone;
    std::optional<std::string> verificationCode;
    Word offset = 0;
    std::string lost;  // why the binding is broken (its code is missing); empty otherwise

    static WatchedBinding read() {
        TokenStore store = TokenStore::current();
        WatchedBinding binding;
        binding.phone = store.boundPhone();
        if (Result<std::string> code = store.readVerificationCode()) {
            binding.verificationCode = code.value();
        } else if (code.code() == Errc::LostSecret) {
            binding.lost = code.error();
        }
        binding.offset = store.clockOffset();
        return binding;
    }
};

// The password screen's line: its code (blanks after the digits, dashes while the verification
// code cannot be read), two blanks, the seconds left and a double quotation mark; in the last
// kNextCodeSeconds of a step, as the window shows it, two blanks, "下一个" and the next code.
std::string watchLine(const WatchedBinding& binding) {
    return watchLineAt(binding.phone, binding.verificationCode, binding.offset,
                       platform().clock->now(), platform().settings->tokenEpoch);
}

}  // namespace

std::string watchLineAt(const std::string& phone, const std::optional<std::string>& code,
                        Word offset, double now, std::int64_t epoch) {
    // The countdown of the corrected time's minute, as the password screen's.
    const int left = secondsLeftInStep(now, offset, 0);
    if (!code) {
        return spacedCode(kNoCodeShown) + "  " + std::to_string(left) + "\"";
    }
    const TokenCodes codes = tokenCodesAt(makeTokenSeed(phone, *code), offset, now, epoch);
    std::string line = spacedCode(codes.code) + "  " + std::to_string(left) + "\"";
    if (showsNextCode(left)) {
        line += "  " + i18n::tr(kNextCodeLabel) + " " + spacedCode(codes.next);
    }
    return line;
}

int watchVerb(const std::vector<std::string>& /*args*/, std::istream& /*in*/, std::ostream& out,
              std::ostream& err) {
    if (launchChoice() != LaunchChoice::MainView) {
        return notBound(err);
    }
    // What the password screen does when it loads: the binding, and a monitor whose first
    // reachable report lets the clock check below go.
    WatchedBinding binding = WatchedBinding::read();
    if (!binding.lost.empty()) {
        // Broken until the phone is bound again: no line of dashes that never ends.
        err << "zeltoken: " << binding.lost << '\n';
        return kExitFailure;
    }
    MavTools::startReachabilityMonitor();
    bool clockCheckDue = true;

    term::TerminalRunLoop loop(*platform().clock);
    // On a terminal the line is redrawn in place; into a pipe each change is a line of its own.
    const bool inPlace = &out == &std::cout && ::isatty(STDOUT_FILENO) == 1;
    std::string shown;
    auto render = [&] {
        const std::string line = watchLine(binding);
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
            loop.stop(kExitFailure);
        }
    };
    // The password screen's timer: every second, the binding read again while it failed, and
    // once, when the service is first reachable, a time request that measures the clock and
    // writes no offset.
    const auto timer = loop.scheduledTimer(1.0, true, [&](ui::Timer& /*timer*/) {
        if (!binding.verificationCode) {
            binding = WatchedBinding::read();
        }
        if (clockCheckDue && MavTools::NetState()) {
            clockCheckDue = false;
            (void)MavTools::checkServerTime();
        }
    });
    // Ctrl-C is caught from before the first line on, so that it always ends with status 0.
    const term::TerminalRunLoop::StopOnInterrupt interrupt(loop);
    render();
    loop.setAfterTurn(render);
    const int status = loop.run();
    timer->invalidate();
    if (inPlace) {
        out << '\n';
    }
    out.flush();
    return status;
}

}  // namespace zel::cli
