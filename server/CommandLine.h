#pragma once
// What `zelserver` says about itself (--help, --version) and which settings file a command reads.
#include <filesystem>
#include <string>

#include "platform/Result.h"

namespace zel::server {

// The service's own settings file, which the unit names and the operator's commands read.
inline constexpr const char* kSystemSettingsPath = "/etc/zelserver/settings.ini";

// --help: a usage line, then one line for every verb and option.
const std::string& helpText();
// --version: "zelserver VERSION".
std::string versionText();

// The settings file of a command given no --settings: `serve` keeps the client's lookup
// (ZELTOKEN_SETTINGS, then the token home), so one file serves both sides on a developer's
// machine; an operator's command reads `named` (ZELTOKEN_SETTINGS) when set, else
// `systemPath`, and fails when that file is not there instead of working on a database of
// its own making. An empty path: the client's lookup.
Result<std::filesystem::path> settingsForCommand(bool serving, const char* named,
                                                 const std::filesystem::path& systemPath);

}  // namespace zel::server
