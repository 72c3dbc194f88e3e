#pragma once
// What of a PostgreSQL message may go into a log line or an error: its first line, at most 200
// bytes. The server's DETAIL lines may quote row values (phones, secrets).
#include <string>

namespace zel::server {

inline std::string pgFirstLine(const char* message) {
    std::string text(message == nullptr ? "" : message);
    text = text.substr(0, text.find('\n'));
    return text.size() > 200 ? text.substr(0, 200) : text;
}

}  // namespace zel::server
