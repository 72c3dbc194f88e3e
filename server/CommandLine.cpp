/*
 * Holds the help and version texts and decides which settings file a command starts from. An empty
 * path from settingsForCommand is a success that leaves the lookup to the client's own rules; a
 * failure means an operator's command has no settings to work with.
 */
#include "server/CommandLine.h"

#include <system_error>

namespace zel::server {

const std::string& helpText() {
    // Built on the first call and kept, so the returned reference stays valid for later callers.
    // The path is wrapped in std::string because the literals around it are joined with +, which
    // does not work between two plain C strings.
    static const std::string text =
        "usage: zelserver [--settings FILE] [COMMAND]\n"
        "\n"
        "The reference service of zeltoken tokens, and the operator's commands on its database.\n"
        "\n"
        "commands:\n"
        "  serve                      answer the tokens' requests (the default)\n"
        "  bindings                   list the bindings, phones masked\n"
        "  unlock PHONE               clear the lockout of a phone (any spelling)\n"
        "  account add USER PHONE     map a user name to the binding of a phone\n"
        "  account remove USER        delete an account\n"
        "  account list               the accounts: user, phone masked, whether bound\n"
        "  account import FILE        store the accounts of FILE (USER PHONE a line), all or "
        "nothing\n"
        "  clock-check                bindings whose last accepted step is ahead of this clock,\n"
        "                             and what to do\n"
        "  reset-steps PHONE|--all    move those steps back so the owners' codes work again\n"
        "  client-settings [--host HOST]\n"
        "                             print the settings.ini a token needs for this service\n"
        "  unbind PHONE               remove the binding of a phone (a lost or stolen token)\n"
        "  audit [--since TIME] [--phone PHONE] [--json]\n"
        "                             the audit trail's events, as a table or JSON lines\n"
        "\n"
        "options:\n"
        "  --settings FILE            the settings file; without it serve reads the token's\n"
        "                             (ZELTOKEN_SETTINGS, else $ZELTOKEN_HOME/settings.ini), the\n"
        "                             other commands ZELTOKEN_SETTINGS, else " +
        std::string(kSystemSettingsPath) +
        "\n"
        "  --help, -h                 this text\n"
        "  --version                  the version\n"
        "\n"
        "Run the operator's commands as the service's user: runuser -u zelserver -- zelserver "
        "...\n"
        "See zelserver(8) and /usr/share/doc/zelserver/zelserver.md.\n";
    return text;
}

std::string versionText() {
    return std::string("zelserver ") + ZEL_VERSION;
}

Result<std::filesystem::path> settingsForCommand(bool serving, const char* named,
                                                 const std::filesystem::path& systemPath) {
    using R = Result<std::filesystem::path>;
    // A variable that is set but empty counts as not set, so ZELTOKEN_SETTINGS="" still leads an
    // operator's command to the system file. When it does name a file, that file is not checked
    // here.
    if (serving || (named != nullptr && *named != '\0')) {
        return std::filesystem::path();
    }
    std::error_code ec;
    // With the error code passed in, this does not throw: a path that cannot be examined gives
    // false and ends in the same failure as a missing file. A folder is refused too, while a link
    // to a regular file is accepted.
    if (!std::filesystem::is_regular_file(systemPath, ec)) {
        return R::failure(Errc::NotFound, "no settings: " + systemPath.string() +
                                              " is not there; name the service's settings "
                                              "file with --settings FILE");
    }
    return systemPath;
}

}  // namespace zel::server
