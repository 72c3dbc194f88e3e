// The autostart entry as a desktop session reads it: GLib's key file reader (string escapes)
// then its shell-style split of Exec (quoting), after the field codes' "%%". Whatever the
// program's path holds, the entry starts that program with --hidden and nothing else.
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qt/GuiAutostart.h"
#include "tests/support/TempDir.h"

namespace zel::test {
namespace {

// Gives qt::setAutostart a series of awkward program paths and reads each written entry back with
// readEntry, so the escaping is judged by its effect and not by its text. ReadEntry carries the
// outcome: read turns true only when the file loads, Exec is there and its value splits, and argv
// then holds the program and its arguments. execKeys is counted apart from that, from the names of
// the keys, and shows whether a path managed to add a line of its own.
struct ReadEntry {
    bool read = false;
    std::vector<std::string> argv;
    int execKeys = 0;
};

ReadEntry readEntry(const std::filesystem::path& file) {
    ReadEntry entry;
    GKeyFile* keys = g_key_file_new();
    GError* error = nullptr;
    if (g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, &error)) {
        gchar* exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", &error);
        if (exec != nullptr) {
            std::string expanded;
            // Turns each "%%" into one '%': the first is copied and the second skipped, so
            // "/opt/100%%" becomes "/opt/100%". A lone '%' is copied as it stands. Reading c[1]
            // stays inside the string, since at the last character it is the terminator.
            for (const char* c = exec; *c != '\0'; ++c) {
                expanded += *c;
                if (c[0] == '%' && c[1] == '%') {
                    ++c;
                }
            }
            gint argc = 0;
            gchar** argv = nullptr;
            if (g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr)) {
                entry.read = true;
                for (gint i = 0; i < argc && argv[i] != nullptr; ++i) {
                    entry.argv.emplace_back(argv[i]);
                }
                g_strfreev(argv);
            }
            g_free(exec);
        }
        gsize count = 0;
        gchar** names = g_key_file_get_keys(keys, "Desktop Entry", &count, nullptr);
        for (gsize i = 0; i < count && names[i] != nullptr; ++i) {
            entry.execKeys += std::strncmp(names[i], "Exec", 4) == 0 ? 1 : 0;
        }
        g_strfreev(names);
    }
    g_clear_error(&error);
    g_key_file_free(keys);
    return entry;
}

TEST(GuiAutostartTest, TheEntryStartsTheProgramWhateverItsPathHolds) {
    TempDir config;
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    const char* programs[] = {
        "/opt/zeltoken/bin/zeltoken-gui",
        "/home/a user/My Apps/zeltoken-gui",
        "/opt/100%/%f/zeltoken-gui",
        "/opt/say \"hi\"/zeltoken-gui",
        "/opt/$HOME/`id`/zeltoken-gui",
        "/opt/back\\slash/zeltoken-gui",
        "/opt/line\nExec=/bin/false\n/zeltoken-gui",
        "/opt/tab\tand\rreturn/zeltoken-gui",
    };
    for (const std::string program : programs) {
        SCOPED_TRACE(program);
        std::string said;
        ASSERT_TRUE(qt::setAutostart(true, program, said)) << said;
        const ReadEntry entry = readEntry(qt::autostartEntryPath());
        EXPECT_TRUE(entry.read);
        EXPECT_EQ(entry.argv, (std::vector<std::string>{program, "--hidden"}));
        // The path with line breaks is the case this count is for: a raw newline would end the
        // value and let "Exec=/bin/false" stand as a second key.
        EXPECT_EQ(entry.execKeys, 1);
    }
    ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace zel::test
