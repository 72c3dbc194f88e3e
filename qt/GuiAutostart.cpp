#include "qt/GuiAutostart.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

namespace zel::qt {

std::filesystem::path autostartEntryPath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path base;
    if (config != nullptr && *config == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home != nullptr ? home : "") / ".config";
    }
    return base / "autostart" / "zeltoken.desktop";
}

std::string autostartProgram(const char* argv0) {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error && self.is_absolute()) {
        return self.string();
    }
    // A bare name came through PATH: the working folder's file of that name is another program.
    if (argv0 != nullptr && std::strchr(argv0, '/') != nullptr) {
        return std::filesystem::absolute(argv0, error).string();
    }
    return {};
}

bool setAutostart(bool on, const std::string& program, std::string& said) {
    const std::filesystem::path entry = autostartEntryPath();
    std::error_code error;
    if (!on) {
        std::filesystem::remove(entry, error);
        said = error ? "cannot remove " + entry.string() + ": " + error.message()
                     : "autostart off (" + entry.string() + " removed)";
        return !error;
    }
    std::filesystem::create_directories(entry.parent_path(), error);
    const std::filesystem::path temporary = entry.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        // Exec's program in double quotes, with the characters the desktop entry format
        // reserves there escaped, and a field code's % doubled; then the whole value under the
        // format's string escapes, which readers undo first (so a reserved character's
        // backslash is written doubled, and a line break cannot start a key of its own).
        std::string exec = "\"";
        for (const char c : program) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') {
                exec += '\\';
            }
            exec += c == '%' ? std::string("%%") : std::string(1, c);
        }
        exec += '"';
        std::string quoted;
        for (const char c : exec) {
            switch (c) {
                case '\\':
                    quoted += "\\\\";
                    break;
                case '\n':
                    quoted += "\\n";
                    break;
                case '\t':
                    quoted += "\\t";
                    break;
                case '\r':
                    quoted += "\\r";
                    break;
                default:
                    quoted += c;
            }
        }
        out << "[Desktop Entry]\n"
               "Type=Application\n"
               "Name=zeltoken\n"
               "Comment=Six-digit one-time codes from a phone-bound soft token\n"
               "Exec="
            << quoted
            << " --hidden\n"
               "Icon=zeltoken\n"
               "Terminal=false\n"
               "X-GNOME-Autostart-enabled=true\n";
        if (!out.flush()) {
            said = "cannot write " + temporary.string();
            return false;
        }
    }
    std::filesystem::rename(temporary, entry, error);
    said = error ? "cannot write " + entry.string() + ": " + error.message()
                 : "autostart on (" + entry.string() + ")";
    return !error;
}

}  // namespace zel::qt
