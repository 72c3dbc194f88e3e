#pragma once
// The command line: `zeltoken VERB [ARGS]`, the app's screens driven by verbs instead of taps.
#include <iosfwd>
#include <string>
#include <vector>

namespace zel {

// Runs one command line. `args` are the arguments after the program name. When no platform is
// installed yet (the process entry), the real platform for tokenHome() is set up for the
// verb's duration; a test that installed its own platform keeps it. Returns the exit status:
// 0 success, 1 failure, 2 usage error or no token bound.
int runCli(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
           std::ostream& err);

}  // namespace zel
