#pragma once
// HMAC-SHA256 as the openssl command line computes it: the independent check of the service's
// outgoing signatures.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace zel::test {

// The lowercase hex of HMAC-SHA256(`key`, `body`), computed by `openssl dgst` over a file in
// `dir`; empty when the command gave nothing.
inline std::string opensslHmacSha256(const std::filesystem::path& dir, const std::string& key,
                                     const std::string& body) {
    const auto file = dir / "hmac-body";
    { std::ofstream(file, std::ios::binary) << body; }
    const std::string command =
        "openssl dgst -sha256 -mac HMAC -macopt 'key:" + key + "' '" + file.string() + "'";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[256];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
            out.append(chunk, n);
        }
        ::pclose(pipe);
    }
    // "HMAC-SHA2-256(FILE)= <hex>"
    const auto equals = out.rfind("= ");
    return equals == std::string::npos ? "" : out.substr(equals + 2, 64);
}

}  // namespace zel::test
