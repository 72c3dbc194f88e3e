#pragma once
// PostgreSQL's text form of a one-dimensional array, for passing many values as one parameter
// (`$1::text[]`). Every text element is quoted, with its backslashes and quotes escaped, so no
// value reads as NULL, as a separator or as a nested array whatever it holds.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zel::server {

inline std::string textArray(const std::vector<std::string_view>& values) {
    std::string out = "{";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) {
            out += ',';
        }
        out += '"';
        for (const char c : values[i]) {
            if (c == '"' || c == '\\') {
                out += '\\';
            }
            out += c;
        }
        out += '"';
    }
    out += '}';
    return out;
}

inline std::string integerArray(const std::vector<std::int64_t>& values) {
    std::string out = "{";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) {
            out += ',';
        }
        out += std::to_string(values[i]);
    }
    out += '}';
    return out;
}

}  // namespace zel::server
