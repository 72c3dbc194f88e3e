#pragma once
// A private certificate authority made for one test with the openssl command, and the server
// certificates it issues, all under a temporary folder removed at the end.
//
//   zel::test::TestAuthority authority;
//   const auto localhost = authority.issue("localhost", {"DNS:localhost", "IP:127.0.0.1"});
//   zel::test::LoopbackServer server(localhost);  // HTTPS with that certificate
//   request.caFile = authority.caFile();
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace zel::test {

// A certificate and its private key, both PEM files.
struct TlsIdentity {
    std::filesystem::path certFile;
    std::filesystem::path keyFile;
};

class TestAuthority {
public:
    // Makes the authority's key and self-signed certificate. Throws std::runtime_error when
    // openssl fails; its output is in the text.
    explicit TestAuthority(const std::string& name = "zeltoken test authority");

    // The authority's certificate, what a client's ca_file names.
    std::filesystem::path caFile() const { return dir_ / "ca.pem"; }

    // A server certificate for `commonName` with the subject alternative names `altNames`
    // ("DNS:localhost", "IP:127.0.0.1"), signed by this authority.
    TlsIdentity issue(const std::string& commonName, const std::vector<std::string>& altNames);

private:
    TempDir dir_;
    int issued_ = 0;
};

}  // namespace zel::test
