// The key files of the outgoing signatures: what is read, what is refused.
#include "server/net/BodySigner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/TempDir.h"

namespace zel::server {
namespace {

// Each row writes a key file with its own content and mode, loads it with BodySigner::load and
// checks the outcome. A file that loads must sign like a signer built from the bare key; a refused
// one must give an error that names its setting and keeps the key out. The second test takes the
// signature alone and checks its form.
TEST(BodySignerTest, KeyFilesAreReadOnlyWhenPrivateAndPlausible) {
    const std::string key = "0123456789abcdef0123456789abcdef";
    struct Row {
        const char* name;
        std::string content;
        mode_t mode;
        bool loads;
        const char* error;  // a part of the error text
    };
    const Row rows[] = {
        {"the key and a line break", key + "\n", 0600, true, ""},
        {"CRLF and a trailing blank", key + " \r\n", 0400, true, ""},
        {"readable by the group", key + "\n", 0640, false, "mode 0600"},
        {"readable by anyone", key + "\n", 0644, false, "mode 0600"},
        {"too short", "short-key\n", 0600, false, "16 to 256"},
        {"two lines", key + "\n" + key + "\n", 0600, false, "16 to 256"},
        {"a blank inside", "0123456789 abcdef0123\n", 0600, false, "16 to 256"},
        {"empty", "", 0600, false, "16 to 256"},
    };
    for (const Row& row : rows) {
        // A new directory for each row, since a file left at mode 0400 by one row could not be
        // written again by the next.
        const test::TempDir dir;
        dir.write("secret", row.content);
        ASSERT_EQ(::chmod((dir / "secret").c_str(), row.mode), 0) << row.name;
        const auto signer = BodySigner::load(dir / "secret", "events_secret_file");
        EXPECT_EQ(static_cast<bool>(signer), row.loads) << row.name << ": " << signer.error();
        if (signer) {
            // A line break or blank left on the key would change the HMAC, so equal signatures
            // prove that the ends were trimmed.
            EXPECT_EQ(signer.value().signature("{}"), BodySigner(key).signature("{}")) << row.name;
            continue;
        }
        // rfind from position 0 can match only at the start, so this is a test for a prefix.
        EXPECT_EQ(signer.error().rfind("setting events_secret_file: ", 0), 0u) << signer.error();
        EXPECT_NE(signer.error().find(row.error), std::string::npos) << signer.error();
        EXPECT_EQ(signer.error().find("0123456789abcdef"), std::string::npos)
            << row.name << ": the key shows in the error";
    }
    const test::TempDir dir;
    const auto missing = BodySigner::load(dir / "none", "webhook_secret_file");
    EXPECT_FALSE(missing);
    EXPECT_NE(missing.error().find("cannot read"), std::string::npos) << missing.error();
}

// The header's form; the value itself is checked against the openssl command line in
// SmsGatewayTest and python3 hmac in tests/e2e/events_e2e.py.
TEST(BodySignerTest, SignatureIsSha256AndLowercaseHex) {
    const std::string signature = BodySigner("0123456789abcdef").signature("{\"event\":\"bound\"}");
    // 7 characters for "sha256=", then two hex digits for each of the 32 bytes of the digest.
    ASSERT_EQ(signature.size(), 7u + 64u);
    EXPECT_EQ(signature.substr(0, 7), "sha256=");
    EXPECT_EQ(signature.find_first_not_of("0123456789abcdef", 7), std::string::npos) << signature;
}

}  // namespace
}  // namespace zel::server
