#pragma once
// The verbs of the command line. Each verb lives in its own file, cli/<Verb>Verb.cpp; adding
// one is a declaration here and a row in the table of cli/Cli.cpp.
#include <iosfwd>
#include <string>
#include <vector>

namespace zel::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;  // also: no token bound yet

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
};

// The message and exit status for a bound-only verb on an unbound token.
int notBound(std::ostream& err);

// Prints "usage: zeltoken <verb> <usage>" on `err` and returns kExitUsage.
int usageError(const Verb& verb, std::ostream& err);

// code: the six digits the password screen shows now.
int codeVerb(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
             std::ostream& err);

}  // namespace zel::cli
