/*
 * Drives the openssl command line to build a throwaway certificate authority and sign server
 * certificates with it. The constructor must finish first, since issue() signs with the ca.key and
 * CA certificate it leaves in the temporary folder. Each command goes through run(), which blocks
 * until openssl exits and throws on failure, so a later step can rely on the files of the earlier
 * ones.
 */
#include "tests/support/TestAuthority.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zel::test {

namespace {

// Runs `command` with sh; its output goes to `log`, which the error quotes.
void run(const std::string& command, const std::filesystem::path& log) {
    // The single > truncates the log, so an error quotes the failed command's output alone, not
    // that of earlier commands.
    const std::string line = command + " >'" + log.string() + "' 2>&1";
    const int status = std::system(line.c_str());
    // -1 means no child could be started; a shell killed by a signal has no exit code to read, so
    // WIFEXITED is tested before WEXITSTATUS.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::ifstream in(log);
        std::stringstream output;
        output << in.rdbuf();
        throw std::runtime_error("TestAuthority: " + command + " failed: " + output.str());
    }
}

std::string quoted(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

}  // namespace

TestAuthority::TestAuthority(const std::string& name) {
    // P-256 keys: made in a millisecond, where RSA takes a noticeable part of a second.
    run("openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj '/CN=" +
            name + "' -keyout " + quoted(dir_ / "ca.key") + " -out " + quoted(caFile()) +
            " -addext basicConstraints=critical,CA:TRUE"
            " -addext keyUsage=critical,keyCertSign,cRLSign",
        dir_ / "openssl.log");
}

TlsIdentity TestAuthority::issue(const std::string& commonName,
                                 const std::vector<std::string>& altNames) {
    // Counting up first gives host1, host2 and so on, so a later certificate does not overwrite
    // the files of an earlier one.
    const std::string stem = "host" + std::to_string(++issued_);
    TlsIdentity identity{dir_ / (stem + ".pem"), dir_ / (stem + ".key")};
    std::string names;
    for (const std::string& alt : altNames) {
        names += (names.empty() ? "" : ",") + alt;
    }
    {
        // The enclosing block closes the stream, which flushes the file before openssl reads it
        // below.
        std::ofstream ext(dir_ / (stem + ".ext"));
        ext << "basicConstraints=critical,CA:FALSE\n"
               "keyUsage=critical,digitalSignature\n"
               "extendedKeyUsage=serverAuth\n";
        if (!names.empty()) {
            ext << "subjectAltName=" << names << "\n";
        }
    }
    run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" +
            commonName + "' -keyout " + quoted(identity.keyFile) + " -out " +
            quoted(dir_ / (stem + ".csr")),
        dir_ / "openssl.log");
    // The extensions come from the .ext file, as the request carries only the subject and the
    // public key.
    run("openssl x509 -req -days 2 -in " + quoted(dir_ / (stem + ".csr")) + " -CA " +
            quoted(caFile()) + " -CAkey " + quoted(dir_ / "ca.key") + " -CAcreateserial -extfile " +
            quoted(dir_ / (stem + ".ext")) + " -out " + quoted(identity.certFile),
        dir_ / "openssl.log");
    return identity;
}

}  // namespace zel::test
