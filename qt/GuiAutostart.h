#pragma once
// `zeltoken-gui --autostart on|off`: the XDG autostart entry that starts the app, hidden where
// the desktop has a tray, when the user logs in ($XDG_CONFIG_HOME/autostart/zeltoken.desktop,
// ~/.config by default).
#include <filesystem>
#include <string>

namespace zel::qt {

// The entry's path.
std::filesystem::path autostartEntryPath();
// The program the entry starts: this process's own executable (/proc/self/exe), never a name
// taken from the working folder; else `argv0` when it is a path; "" when neither is known.
std::string autostartProgram(const char* argv0);
// Writes (`on`) or removes the entry; the outcome as a line for the user, and whether it worked.
bool setAutostart(bool on, const std::string& program, std::string& said);

}  // namespace zel::qt
