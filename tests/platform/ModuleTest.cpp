// The program's modules: found in the build tree, or where ZELTOKEN_MODULE_DIR says; a module
// that is missing, broken or lacks its entry makes every call fail with an error that names
// it, and nothing is sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/CredentialStore.h"
#include "platform/HttpClient.h"
#include "platform/Module.h"
#include "platform/ModuleEntries.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace zel {
namespace {

using test::LoopbackServer;
using test::ScopedEnv;
using test::TempDir;

// Adds the prefix and suffix a shared library has on disk, so "x" becomes "libx.so". The cases
// below use it both to look for built modules and to plant bad ones under the name the loader will
// ask for.
std::string moduleFile(const char* name) {
    return std::string("lib") + name + ".so";
}

// Leaves ZELTOKEN_MODULE_DIR alone, so it relies on the caller's environment not pointing that
// variable at a folder without the modules.
TEST(Module, BuildTreeProgramsFindTheBuiltModules) {
    const std::filesystem::path dir = moduleDirectory();
    EXPECT_TRUE(std::filesystem::exists(dir / moduleFile(kCurlHttpModule))) << dir;
    EXPECT_TRUE(std::filesystem::exists(dir / moduleFile(kSecretServiceModule))) << dir;
    const Result<void*> entry = moduleEntry(kCurlHttpModule, kCurlHttpEntry);
    ASSERT_TRUE(entry.ok()) << entry.error();
    EXPECT_NE(entry.value(), nullptr);
}

// The folder need not exist: the path comes back as given, and a bad one shows only when a module
// is loaded from it.
TEST(Module, TheEnvironmentNamesTheFolder) {
    const ScopedEnv dir("ZELTOKEN_MODULE_DIR", "/opt/elsewhere/modules");
    EXPECT_EQ(moduleDirectory(), std::filesystem::path("/opt/elsewhere/modules"));
}

// One way of spoiling the module folder. Both modules are spoiled alike, because the test checks
// `reason` against the HTTP client's error and the credential store's.
struct BadModuleCase {
    // Also ends the generated test's name, so it must be unique in the table and hold only letters
    // and digits.
    const char* name;
    // Puts what stands for the modules into `dir`.
    void (*prepare)(const std::filesystem::path& dir, const std::filesystem::path& built);
    const char* reason;  // a part of the error text
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const BadModuleCase& c, std::ostream* os) {
    *os << c.name;
}

class BadModule : public ::testing::TestWithParam<BadModuleCase> {};

TEST_P(BadModule, EveryCallFailsNamingTheModuleAndNothingIsSent) {
    const BadModuleCase& c = GetParam();
    // Must be read before the variable is overridden below; afterwards it would give the temporary
    // folder, and the swap case would copy from there.
    const std::filesystem::path built = moduleDirectory();
    const TempDir dir;
    c.prepare(dir.path(), built);
    // Declared after `dir`, so it is destroyed first and the variable never outlives the folder it
    // names.
    const ScopedEnv env("ZELTOKEN_MODULE_DIR", dir.path().string());

    LoopbackServer server;
    // A good answer stands ready, so the zero count further down means the client never got as far
    // as the server.
    server.answer("GET", "/UtcNow/", 200, "2026-12-18 12:00:00");
    HttpRequest request;
    request.url = server.url("/UtcNow/");
    const auto client = makeCurlHttpClient();
    // The second round shows that a failed load is reported again in full, not just on the first
    // call.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Result<HttpReply> response = client->send(request);
        ASSERT_FALSE(response.ok());
        EXPECT_EQ(response.code(), Errc::NoModule);
        // The detail a person reads names the module and the loader's reason.
        EXPECT_NE(response.error().find("module zel_curl_http"), std::string::npos)
            << response.error();
        EXPECT_NE(response.error().find(c.reason), std::string::npos) << response.error();
    }
    EXPECT_EQ(server.requestCount(), 0u);

    // Making the store succeeds even without its module; the failure comes out of each call on it.
    const auto store = makeSecretServiceStore(1000);
    const auto found = store->find("secr");
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.code(), Errc::NoModule);
    EXPECT_NE(found.error().find("module zel_secret_service"), std::string::npos) << found.error();
    EXPECT_NE(found.error().find(c.reason), std::string::npos) << found.error();
    const Status stored = store->store("secr", "123456");
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.code(), Errc::NoModule);
    // The text depends on the module alone, not on which operation was asked for.
    EXPECT_EQ(stored.error(), found.error());
}

// The stream is a temporary that closes at the end of the statement, so the file is complete
// before the loader sees it.
void writeText(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadModule,
    ::testing::Values(
        BadModuleCase{"Missing", [](const std::filesystem::path&, const std::filesystem::path&) {},
                      "No such file"},
        BadModuleCase{"NotAnObject",
                      [](const std::filesystem::path& dir, const std::filesystem::path&) {
                          // Longer than the 64-byte header of a 64-bit ELF file, so the loader
                          // objects to the header; a very short file would be refused for its
                          // length, in words without "ELF".
                          const std::string text(256, 'x');
                          writeText(dir / moduleFile(kCurlHttpModule), text);
                          writeText(dir / moduleFile(kSecretServiceModule), text);
                      },
                      "ELF"},
        // Each module in the other's place: it loads, but has not the entry asked for.
        BadModuleCase{"WithoutTheEntry",
                      [](const std::filesystem::path& dir, const std::filesystem::path& built) {
                          std::filesystem::copy_file(built / moduleFile(kSecretServiceModule),
                                                     dir / moduleFile(kCurlHttpModule));
                          std::filesystem::copy_file(built / moduleFile(kCurlHttpModule),
                                                     dir / moduleFile(kSecretServiceModule));
                      },
                      "has no zel_"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace zel
