#pragma once
// The events of the operator's commands: who ran them ("operator:" and the user name of the
// process), and when.
#include <cstdint>
#include <string>

#include "server/store/ServerEvent.h"

namespace zel::server {

// "operator:NAME" for the user the process runs as ("operator:UID" when it has no name).
std::string operatorClient();

// An event of `kind` at `now` from the operator, for the phone (its text and key) when named.
ServerEvent operatorEvent(EventKind kind, std::int64_t now, const std::string& phone = {},
                          const std::string& key = {});

}  // namespace zel::server
