#pragma once
// The verbs of the command line. Each verb lives in its own file, cli/<Verb>Verb.cpp; adding
// one is a declaration here and a row in the table of cli/Cli.cpp.
#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "service/Outcomes.h"
#include "wire/Word.h"

namespace zel::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // the verb failed; a line on stderr says why
inline constexpr int kExitUnbound = 2;  // a verb that needs a bound token found none
inline constexpr int kExitUsage = 64;   // the command line itself is wrong (EX_USAGE)

// `args` are the verb's own arguments (after the verb), already checked against the row's
// argument count. The platform is installed when a handler runs.
using VerbHandler = int (*)(const std::vector<std::string>& args, std::istream& in,
                            std::ostream& out, std::ostream& err);

struct Verb {
    const char* name;
    const char* usage;  // the arguments part of the usage line, "" when none
    int minArgs;
    int maxArgs;
    VerbHandler handler;
    const char* summary;  // one line for `zeltoken help`
    // The verb's options and arguments, one "name  text" each, the unused ones null.
    std::array<const char*, 3> options;
    const char* exits;  // the verb's exit statuses, for `zeltoken VERB --help`
};

// The exit status of each action's outcome: the verbs take it from here, never from an alert.
int exitStatus(SendCodeOutcome outcome);
int exitStatus(BindOutcome outcome);
int exitStatus(CalibrateOutcome outcome);

// Prints the alert that tells an outcome as the app shows it, in the process's language: the
// title line, then the message line when there is one. Nothing for no alert.
void printAlert(const AlertText& alert, std::ostream& out);

// The message and exit status for a bound-only verb on an unbound token.
int notBound(std::ostream& err);

// Prints "usage: zeltoken <verb> <usage>" on `err` and returns kExitUsage.
int usageError(const Verb& verb, std::ostream& err);

// code: the six digits the password screen shows now; --next the next step's, --json both
// with the seconds left and the step count.
// --copy puts the printed code on the clipboard as well, for clipboard_clear_s seconds.
inline constexpr const char* kCodeVerbFlags = "[--next | --json] [--copy]";
int codeVerb(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
             std::ostream& err);

// The line watch shows at `now` for the binding (phone, verification code or nullopt when it
// cannot be read, offset): the code with a blank after each digit, the seconds left and, in
// the last seconds of a step, "下一个" and the next code.
std::string watchLineAt(const std::string& phone, const std::optional<std::string>& code,
                        Word offset, double now, std::int64_t epoch);

// watch: the password screen live, redrawn every second until Ctrl-C.
int watchVerb(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
              std::ostream& err);

// calibrate: the calibration of the password screen's RefrestOtp (bound) or the one the bind
// phone screen runs when it loads.
int calibrateVerb(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                  std::ostream& err);

// info: the bound phone number (the info button's), and the persisted clock offset.
int infoVerb(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
             std::ostream& err);

// check-update: the update check, and its prompt when the store lists another version.
int checkUpdateVerb(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                    std::ostream& err);

// send-code PHONE: what the bind phone screen's BtnSendCode does, or the replace phone
// screen's btnSendCode when bound; the alert is printed.
int sendCodeVerb(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                 std::ostream& err);

// bind PHONE [CODE]: what BtnBindPhone does, or btnBindPhone when bound; the alert, or the new
// code. Without CODE the code is read from a prompt that does not echo (a terminal) or from the
// first line of standard input; with it, a warning that other users can read it.
inline constexpr const char* kCodePrompt = "验证码：";
inline constexpr const char* kCodeOnCommandLine =
    "命令行上的验证码其他用户也能看到；请改用 zeltoken bind PHONE，从标准输入给出验证码";
inline constexpr const char* kNoCodeOnInput = "标准输入中没有验证码";
int bindVerb(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
             std::ostream& err);

}  // namespace zel::cli
