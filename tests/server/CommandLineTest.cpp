// Which settings file a command reads when it is given no --settings, and what --help names.
#include "server/CommandLine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "tests/support/TempDir.h"

namespace zel::server {
namespace {

// Checks how settingsForCommand picks a file from three inputs, whether the command serves, the
// file named by the environment and the system path, and that the help and version texts name what
// a user needs. The inputs are passed as arguments, so the tests touch neither the environment nor
// the real system file.
TEST(CommandLineTest, SettingsFileOfACommandWithoutOne) {
    test::TempDir dir;
    const auto present = dir.path() / "settings.ini";
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before a row looks for it.
    std::ofstream(present) << "listen = 127.0.0.1:0\n";
    const auto missing = dir.path() / "none.ini";
    struct Row {
        const char* name;
        bool serving;
        const char* named;
        std::filesystem::path system;
        std::optional<std::filesystem::path> expected;  // nullopt: an error
    };
    // An empty path is a success that picks no file here, unlike nullopt. /x/zel.ini gives one
    // too: a named file is left to the lookup that follows.
    const Row rows[] = {
        {"serve keeps the client's lookup", true, nullptr, missing, std::filesystem::path()},
        {"ZELTOKEN_SETTINGS names the file", false, "/x/zel.ini", missing, std::filesystem::path()},
        {"the service's file", false, nullptr, present, present},
        {"an empty ZELTOKEN_SETTINGS names nothing", false, "", present, present},
        {"no file: an error, not a database", false, nullptr, missing, std::nullopt},
        {"a folder is no file", false, nullptr, dir.path(), std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto chosen = settingsForCommand(row.serving, row.named, row.system);
        if (!row.expected) {
            ASSERT_FALSE(chosen);
            EXPECT_EQ(chosen.code(), Errc::NotFound);
            // The error must name both the path that was tried and the option that replaces it.
            EXPECT_NE(chosen.error().find(row.system.string()), std::string::npos);
            EXPECT_NE(chosen.error().find("--settings"), std::string::npos);
            continue;
        }
        ASSERT_TRUE(chosen) << chosen.error();
        EXPECT_EQ(chosen.value(), *row.expected);
    }
}

TEST(CommandLineTest, HelpNamesEveryVerbAndTheSystemFile) {
    const std::string& help = helpText();
    for (const char* verb :
         {"serve", "bindings", "unlock PHONE", "account add USER PHONE", "account remove USER",
          "account list", "account import FILE", "unbind PHONE",
          "audit [--since TIME] [--phone PHONE] [--json]", "clock-check", "reset-steps PHONE|--all",
          "--settings FILE", "--version", kSystemSettingsPath}) {
        EXPECT_NE(help.find(verb), std::string::npos) << verb;
    }
    EXPECT_EQ(versionText().rfind("zelserver ", 0), 0u);
}

}  // namespace
}  // namespace zel::server
