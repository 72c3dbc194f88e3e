#pragma once
// `zelserver client-settings`: the settings.ini a token needs for this service, so that an
// administrator provisions every desktop with one file (/etc/xdg/zeltoken/settings.ini) instead of
// each user copying the shared values by hand.
#include <ostream>
#include <string>

#include "platform/Result.h"
#include "platform/Settings.h"
#include "server/ServerConfig.h"

namespace zel::server {

struct ClientSettings {
    std::string text;  // the file: service and store host, store id and the shared values
    std::string note;  // a line for the operator (standard error), or empty
};

// The token's settings for the service that `settings` and `config` describe. `host` is the name
// the tokens reach it by, as service_host takes it (host[:port] or https://host[:port]); empty
// means the listen address, which must then be one address with a fixed port (a wildcard or port
// 0 is an error asking for --host). The text, read by the token, gives back the same values.
Result<ClientSettings> clientSettings(const Settings& settings, const ServerConfig& config,
                                      const std::string& host);

// The verb: the file on `out`, a note or the error on `err`; the exit status (0, or 1 on an error).
int clientSettingsCommand(const Settings& settings, const ServerConfig& config,
                          const std::string& host, std::ostream& out, std::ostream& err);

}  // namespace zel::server
