#pragma once
// The program's optional parts: libcurl's HTTP client and the Secret Service store live in
// shared modules that are loaded on first use, so that a verb that sends no request and reads
// no keyring (`zeltoken code` with the file store) does not load libcurl, libsecret, GIO and
// what they pull in.
#include <filesystem>
#include <string>

#include "platform/Result.h"

namespace zel {

// The folder the modules are loaded from: ZELTOKEN_MODULE_DIR when set, the build tree's
// module folder for a program run from the build tree, else lib/zeltoken beside the program's
// bin folder (found through /proc/self/exe).
std::filesystem::path moduleDirectory();

// The entry point `symbol` of the module `name` (e.g. "zel_curl_http"), loaded on first use
// and kept for the rest of the process. A failure names the module's file and gives the
// loader's reason.
Result<void*> moduleEntry(const std::string& name, const char* symbol);

}  // namespace zel
