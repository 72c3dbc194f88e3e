// `zelserver client-settings`: the token's settings file made from the service's settings.
#include "server/ClientSettings.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zel::server {
namespace {

// The service's settings file, with shared values that are not the compiled-in ones.
Settings serviceSettings(const std::string& listen) {
    // The address is pasted into the text, so each row's listen value passes through the settings
    // parser as it would from a file.
    auto parsed = Settings::parse("listen = " + listen +
                                  "\n"
                                  "store_id = 424242\n"
                                  "signing_prefix = site-sig:\n"
                                  "phone_cipher_key = site-cipher-key-of-32-characters\n"
                                  "phone_cipher_iv = site-iv-16-chars\n"
                                  "token_epoch = 1262304060\n"
                                  "database_url = postgresql:///zelserver\n");
    // EXPECT because a fatal ASSERT returns without a value, which does not compile in a function
    // that returns Settings.
    EXPECT_TRUE(parsed.ok()) << parsed.error();
    return parsed.value();
}

// What the token reads from the file is what the service works with, for every host form.
TEST(ClientSettingsTest, TheTokenReadsBackTheServicesValues) {
    struct Row {
        const char* listen;
        const char* host;    // --host; "" for none
        const char* origin;  // the token's serviceOrigin() and storeOrigin()
        bool note;           // the loopback note on standard error
    };
    // With no --host the origin comes from the listen address. With one, --host alone decides it:
    // listen may then be a wildcard or have port 0, and a loopback address gives no note. A
    // scheme's default port is dropped, so :80 vanishes after http and 0443, read as 443, after
    // https, and the scheme is written in lower case.
    const Row rows[] = {
        {"192.0.2.10:8080", "", "http://192.0.2.10:8080", false},
        {"127.0.0.1:8080", "", "http://127.0.0.1:8080", true},
        {"[::1]:8081", "", "http://[::1]:8081", true},
        {"[2001:db8::5]:80", "", "http://[2001:db8::5]", false},
        {"0.0.0.0:8080", "tokens.example.test:8080", "http://tokens.example.test:8080", false},
        {"127.0.0.1:8081", "https://tokens.example.test", "https://tokens.example.test", false},
        {"127.0.0.1:0", "HTTPS://tokens.example.test:0443", "https://tokens.example.test", false},
        {"127.0.0.1:8081", "http://tokens.example.test:80", "http://tokens.example.test", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.listen) + " --host " + row.host);
        const Settings service = serviceSettings(row.listen);
        const auto config = loadServerConfig(service, "");
        ASSERT_TRUE(config) << config.error();
        const auto made = clientSettings(service, config.value(), row.host);
        ASSERT_TRUE(made) << made.error();
        EXPECT_EQ(made->note.empty(), !row.note) << made->note;
        // The made text goes back through the parser, so a line the token could not read fails
        // here and not at the token.
        const auto token = Settings::parse(made->text);
        ASSERT_TRUE(token) << token.error() << "\n" << made->text;
        EXPECT_EQ(token->serviceOrigin(), row.origin);
        EXPECT_EQ(token->storeOrigin(), row.origin);
        // The shared values differ from the compiled-in ones, so a key missing from the made text
        // would read back as its default and fail one of these comparisons.
        EXPECT_EQ(token->storeId, service.storeId);
        EXPECT_EQ(token->signingPrefix, service.signingPrefix);
        EXPECT_EQ(token->phoneCipherKey, service.phoneCipherKey);
        EXPECT_EQ(token->phoneCipherIv, service.phoneCipherIv);
        EXPECT_EQ(token->tokenEpoch, service.tokenEpoch);
        // The service's own keys stay with the service: the database's address, above all.
        for (const auto& [key, value] : token->raw) {
            EXPECT_NE(key, "database_url");
            EXPECT_NE(key, "listen");
        }
    }
}

TEST(ClientSettingsTest, AHostTheTokensCannotUseIsRefused) {
    struct Row {
        const char* listen;
        const char* host;
        const char* says;  // a fragment of the error
    };
    // The first three rows leave no address to derive: two wildcards and a port 0. The others give
    // a --host that is malformed: a path, a foreign scheme, a port above 65535, a line break that
    // would add a second setting to the file, and a user name.
    const Row rows[] = {
        {"0.0.0.0:8080", "", "give --host"},
        {"[::]:8080", "", "give --host"},
        {"192.0.2.10:0", "", "give --host"},
        {"127.0.0.1:8080", "tokens.example.test/path", "--host must be host or host:port"},
        {"127.0.0.1:8080", "ftp://tokens.example.test", "--host must be host[:port] or https://"},
        {"127.0.0.1:8080", "tokens.example.test:70000", "--host has a port that is not"},
        {"127.0.0.1:8080", "tokens.example.test\nsigning_prefix = attacker:", "--host must be"},
        {"127.0.0.1:8080", "user@tokens.example.test", "without a user name"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.listen) + " --host " + row.host);
        const Settings service = serviceSettings(row.listen);
        const auto config = loadServerConfig(service, "");
        ASSERT_TRUE(config) << config.error();
        std::ostringstream out, err;
        // The command form is used here, as it turns the error into exit status 1 and text on the
        // error stream.
        EXPECT_EQ(clientSettingsCommand(service, config.value(), row.host, out, err), 1);
        EXPECT_EQ(out.str(), "") << "no file at all rather than one that binds elsewhere";
        EXPECT_NE(err.str().find(row.says), std::string::npos) << err.str();
        // The settings in hand hold the cipher key, so the error text is searched for it.
        EXPECT_EQ(err.str().find(service.phoneCipherKey), std::string::npos) << err.str();
    }
}

}  // namespace
}  // namespace zel::server
