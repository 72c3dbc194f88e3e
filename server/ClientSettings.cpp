/*
 * Builds the settings.ini text a token needs for this service and prints it for the operator. The
 * host comes from the argument or, when that is empty, from the listen address. Either way it is
 * parsed as a service_host line, and the file carries the parsed scheme and host, not the text as
 * typed. The shared values are copied from the service's own settings. The command writes the file
 * to one stream and notes or errors to the other, so redirected output holds nothing but the file.
 */
#include "server/ClientSettings.h"

#include <ostream>

namespace zel::server {

namespace {

bool isWildcard(const std::string& host) {
    return host.empty() || host == "0.0.0.0" || host == "::" || host == "*";
}

bool isLoopback(const std::string& host) {
    return host.rfind("127.", 0) == 0 || host == "::1" || host == "localhost";
}

// The host as service_host writes it: the scheme only when it is https.
std::string hostLine(const std::string& scheme, const std::string& hostPort) {
    return scheme == "https" ? "https://" + hostPort : hostPort;
}

}  // namespace

Result<ClientSettings> clientSettings(const Settings& settings, const ServerConfig& config,
                                      const std::string& host) {
    using R = Result<ClientSettings>;
    ClientSettings out;
    std::string given = host;
    if (given.empty()) {
        // Port 0 lets the system pick a port at bind time, so there is no fixed number to write
        // into a file for the desktops.
        if (isWildcard(config.listenHost) || config.listenPort == 0) {
            return R::failure(Errc::BadSetting,
                              "listen is not one address and port the tokens can reach; give "
                              "--host HOST[:PORT] (or https://HOST[:PORT]) as the desktops reach "
                              "this service");
        }
        // Only an IPv6 address has a colon here, and it needs brackets to keep its own colons
        // apart from the port's: "::1" with port 8080 becomes "[::1]:8080".
        const bool v6 = config.listenHost.find(':') != std::string::npos;
        given = (v6 ? "[" + config.listenHost + "]" : config.listenHost) + ":" +
                std::to_string(config.listenPort);
        if (isLoopback(config.listenHost)) {
            out.note =
                "service_host is the loopback address: only tokens on this machine reach it; "
                "--host names the service as the desktops reach it";
        }
    }
    // The host goes through the token's own parser: what it refuses is refused here, and the
    // file gets the form the token signs its requests with.
    if (given.find_first_of("\r\n") != std::string::npos) {
        // The host is about to be placed in a one-line settings text, where a line break would end
        // the value and start another key.
        return R::failure(Errc::BadSetting, "--host must be host[:port] or https://host[:port]");
    }
    const Result<Settings> asHost = Settings::parse("service_host = " + given + "\n");
    if (!asHost) {
        // "line 1: service_host must be ...": the reason, for the option it came from.
        const std::string& why = asHost.error();
        const auto at = why.find("service_host ");
        return R::failure(Errc::BadSetting,
                          "--host " + (at == std::string::npos ? why : why.substr(at + 13)));
    }
    const std::string origin = hostLine(asHost->serviceScheme, asHost->serviceHost);

    out.text = "# zeltoken settings for the service at " + origin +
               ", made by `zelserver client-settings`.\n"
               "# Install as /etc/xdg/zeltoken/settings.ini (owned by root, mode 0644) for every "
               "user of a desktop,\n"
               "# or as a user's ~/.config/zeltoken/settings.ini; a user's own keys win.\n" +
               "service_host = " + origin + "\n" + "store_host = " + origin + "\n" +
               "store_id = " + settings.storeId + "\n" +
               "signing_prefix = " + settings.signingPrefix + "\n" +
               "phone_cipher_key = " + settings.phoneCipherKey + "\n" +
               "phone_cipher_iv = " + settings.phoneCipherIv + "\n" +
               "token_epoch = " + std::to_string(settings.tokenEpoch) + "\n";

    return out;
}

int clientSettingsCommand(const Settings& settings, const ServerConfig& config,
                          const std::string& host, std::ostream& out, std::ostream& err) {
    const auto made = clientSettings(settings, config, host);
    if (!made) {
        err << "zelserver: " << made.error() << "\n";
        return 1;
    }
    if (!made->note.empty()) {
        err << "zelserver: " << made->note << "\n";
    }
    out << made->text;
    return 0;
}

}  // namespace zel::server
