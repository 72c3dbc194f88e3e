// The binding under SIGKILL with the code in the Secret Service (a real gnome-keyring in a
// private session: the test runs under tests/support/with-keyring.sh). Each store costs tens of
// milliseconds, so fewer kill points than with the file store. The parent never opens the
// Secret Service itself: a connection does not survive fork, so writers and readers are
// children.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/TokenStore.h"
#include "platform/CredentialStore.h"
#include "platform/Log.h"
#include "platform/Preferences.h"
#include "tests/core/TokenStoreCrash.h"
#include "tests/support/GlibUnderSanitizers.h"
#include "tests/support/ReadFile.h"
#include "tests/support/TempDir.h"

namespace zel {
namespace {

constexpr int kKillPoints = 200;
constexpr int kTimeoutMs = 5000;

// The keyring's item as a child reads it: "=<text>" for an item, "-" for none, "!" and the
// error for a failure.
std::string readItemInChild() {
    int fds[2];
    if (::pipe(fds) != 0) {
        return "!pipe";
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        setLogSink([](std::string_view) {});
        auto store = makeSecretServiceStore(kTimeoutMs);
        auto item = store->find(TokenStore::kSecretKey);
        std::string answer = !item ? "!" + item.error() : item.value() ? "=" + *item.value() : "-";
        std::size_t off = 0;
        while (off < answer.size()) {
            ssize_t n = ::write(fds[1], answer.data() + off, answer.size() - off);
            if (n <= 0) {
                break;
            }
            off += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string answer;
    char buffer[256];
    for (;;) {
        ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return answer;
}

TEST(TokenStoreKeyringCrashTest, KilledWriterLeavesOneCompleteValuePerStore) {
    if (std::getenv("ZEL_KEYRING_PASSWORD") == nullptr) {
        GTEST_SKIP() << "needs tests/support/with-keyring.sh";
    }
    test::TempDir home;
    const auto prefsFile = home / "preferences.json";
    test::CrashRun run(test::CrashStores{
        [&] { return std::make_unique<JsonFilePreferences>(prefsFile); },
        [] { return makeSecretServiceStore(kTimeoutMs); },
    });
    auto read = [&]() -> std::optional<test::FoundBinding> {
        const std::string text = test::readFileBytes(prefsFile).value_or("");
        const auto object = nlohmann::json::parse(text, nullptr, false);
        if (object.is_discarded() || !object.is_object() || !object.contains("sn") ||
            !object["sn"].is_string()) {
            ADD_FAILURE() << "preferences.json is not a complete object: " << text;
            return std::nullopt;
        }
        const std::string item = readItemInChild();
        if (item.empty() || item[0] != '=') {
            ADD_FAILURE() << "the keyring item does not read: " << item;
            return std::nullopt;
        }
        return test::FoundBinding{object["sn"].get<std::string>(), item.substr(1)};
    };
    const int split = test::runKillPoints(run, kKillPoints, 20261219, read);
    std::printf(
        "%d kill points, %d left a phone and a code of different bindings, mean write "
        "%lld us\n",
        kKillPoints, split, static_cast<long long>(run.meanWriteMicros()));
    RecordProperty("split_bindings", split);
}

}  // namespace
}  // namespace zel
