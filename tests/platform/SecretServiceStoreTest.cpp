// The Secret Service store against a real gnome-keyring in a private D-Bus session (the test
// runs under tests/support/with-keyring.sh), and against buses where no service answers.
#include <libsecret/secret.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "platform/CredentialStore.h"
#include "tests/support/GlibUnderSanitizers.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

// Passed to posix_spawn below, so the child process inherits the environment as it stands at that
// moment, with the ZEL_FRESH_PROCESS mark included. POSIX leaves it to the program to declare this
// variable.
extern char** environ;

namespace zel {
namespace {

// Used where a real keyring answers. The dead-bus cases pass 300 instead, because one of them has
// to wait the limit out.
constexpr int kTimeoutMs = 5000;

// Only the presence of the variable counts here. unlockKeyring() later reads its value as the
// password, so a run that passes this check can also reopen the keyring.
bool insideKeyringSession() {
    return std::getenv("ZEL_KEYRING_PASSWORD") != nullptr;
}

class SecretServiceStoreTest : public ::testing::Test {
protected:
    // A skip raised in SetUp keeps the test body from running. The dead-bus fixture does not
    // derive from this class, so its cases run without a keyring too.
    void SetUp() override {
        if (!insideKeyringSession()) {
            GTEST_SKIP() << "needs tests/support/with-keyring.sh";
        }
    }
};

TEST_F(SecretServiceStoreTest, StoresFindsAndReplaces) {
    auto store = makeSecretServiceStore(kTimeoutMs);
    // This needs a keyring that holds no "secr" item yet. The tests on this fixture all store that
    // name and none removes it, so this one has to come first in a shared session.
    auto missing = store->find("secr");
    ASSERT_TRUE(missing.ok()) << missing.error();
    // A name that is not there is a successful lookup with an empty optional; a failed Result is
    // kept for a store that could not be asked.
    EXPECT_FALSE(missing.value().has_value());

    ASSERT_TRUE(store->store("secr", "123456").ok());
    auto found = store->find("secr");
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(found.value(), std::optional<std::string>("123456"));

    ASSERT_TRUE(store->store("secr", "654321").ok());
    // A second store (its own connection) sees the one replaced item, not two.
    auto other = makeSecretServiceStore(kTimeoutMs);
    auto replaced = other->find("secr");
    ASSERT_TRUE(replaced.ok()) << replaced.error();
    EXPECT_EQ(replaced.value(), std::optional<std::string>("654321"));

    // Items are told apart by name.
    auto unrelated = other->find("secr2");
    ASSERT_TRUE(unrelated.ok()) << unrelated.error();
    EXPECT_FALSE(unrelated.value().has_value());
}

TEST_F(SecretServiceStoreTest, KeepsTextAsUtf8BytesExactly) {
    auto store = makeSecretServiceStore(kTimeoutMs);
    // The three values go in under one name, so each replaces the one before. The empty string
    // must come back as an item that holds no text, which differs from std::nullopt, and the
    // blanks around 0012 must not be trimmed.
    for (const std::string value : {"验证码 ✓ ü", " 0012 ", ""}) {
        SCOPED_TRACE(value);
        ASSERT_TRUE(store->store("secr", value).ok());
        auto found = store->find("secr");
        ASSERT_TRUE(found.ok()) << found.error();
        EXPECT_EQ(found.value(), std::optional<std::string>(value));
    }
}

// Locks the default collection through the service itself, as a screen lock would.
void lockDefaultCollection() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_NE(service, nullptr) << error->message;
    // The call can return null without setting an error when no collection has the default alias,
    // hence the null check on error in the next message.
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr) << (error != nullptr ? error->message : "no default");
    GList* objects = g_list_append(nullptr, collection);
    GList* locked = nullptr;
    // The result is the number of objects locked, so 1 means that the one collection in the list
    // was locked without a prompt being left open.
    gint count = secret_service_lock_sync(service, objects, nullptr, &locked, &error);
    EXPECT_EQ(count, 1) << (error != nullptr ? error->message : "");
    // The two lists differ in ownership: objects only borrows collection, so just its nodes are
    // freed, while locked holds references of its own that must be dropped with it.
    g_list_free(objects);
    g_list_free_full(locked, g_object_unref);
    g_object_unref(collection);
    g_object_unref(service);
    // Drop libsecret's shared instance, so that it keeps no bus connection alive.
    secret_service_disconnect();
}

// Opens the default keyring again with its password, through gnome-keyring's own interface
// (the standard Unlock would raise a prompt).
void unlockKeyring() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_NE(bus, nullptr) << error->message;
    // Sends one method call to the service and returns the reply, which the caller must unref, or
    // null on failure. It takes over the floating args, and a reply of another type than the one
    // given counts as an error. EXPECT is used because ASSERT cannot return from a lambda that
    // gives a value.
    auto call = [&](const char* iface, const char* method, GVariant* args, const char* reply) {
        GVariant* answer = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", iface, method, args,
            G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        EXPECT_NE(answer, nullptr) << method << ": " << (error ? error->message : "");
        return answer;
    };
    // The "plain" algorithm means the secret is passed over this private bus without encryption,
    // so no key exchange is needed. The reply holds an output variant and the path of the session,
    // which the secret must name.
    GVariant* opened = call("org.freedesktop.Secret.Service", "OpenSession",
                            g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
    GVariant* alias =
        call("org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"), "(o)");
    ASSERT_TRUE(opened != nullptr && alias != nullptr);
    GVariant* ignored = nullptr;
    const char* session = nullptr;
    const char* collection = nullptr;
    // The "&o" formats borrow strings that live inside opened and alias, so both replies must stay
    // referenced until the unlock call is done. The "v" gives a new reference, released through
    // ignored.
    g_variant_get(opened, "(v&o)", &ignored, &session);
    g_variant_get(alias, "(&o)", &collection);
    const char* password = std::getenv("ZEL_KEYRING_PASSWORD");
    // A Secret Service secret is a session path, algorithm parameters, the value and its content
    // type. The parameters are a byte array of length 0, as "plain" has none, and the password
    // goes in without its closing zero byte.
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, std::strlen(password), 1),
        "text/plain");
    GVariant* unlocked =
        call("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
             "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", collection, secret), "()");
    if (unlocked != nullptr) {
        g_variant_unref(unlocked);
    }
    g_variant_unref(ignored);
    g_variant_unref(opened);
    g_variant_unref(alias);
    g_object_unref(bus);
}

// Locks the keyring around an existing item, checks both reads and writes, then reopens it to see
// what was kept.
TEST_F(SecretServiceStoreTest, LockedKeyringIsAnErrorNotNoItem) {
    auto store = makeSecretServiceStore(kTimeoutMs);
    ASSERT_TRUE(store->store("secr", "424242").ok());
    lockDefaultCollection();

    test::LogCapture log;
    // One name exists and the other does not, yet both must give StoreLocked: a locked keyring may
    // not be reported as an empty one, or a caller would take a stored item for lost.
    for (const char* name : {"secr", "never-stored"}) {
        SCOPED_TRACE(name);
        auto found = store->find(name);
        ASSERT_FALSE(found.ok()) << "a locked keyring read as "
                                 << (found.value() ? "an item" : "no item");
        EXPECT_EQ(found.code(), Errc::StoreLocked) << found.error();
    }
    Status refused = store->store("secr", "777777");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.code(), Errc::StoreLocked) << refused.error();
    EXPECT_FALSE(log.contains("777777"));

    unlockKeyring();
    // Finding 424242 rather than 777777 shows that the refused write changed nothing. It also
    // leaves the keyring open for whatever runs next in the session.
    auto again = makeSecretServiceStore(kTimeoutMs)->find("secr");
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again.value(), std::optional<std::string>("424242"));
}

// Buses on which no Secret Service answers. Each must give a clear error, and return.
struct DeadBus {
    // Becomes the last part of the test name, so it may hold only letters, digits and underscores.
    const char* name;
    // Makes the bus in `folder` and gives its address; `keep` holds what must outlive the call.
    std::function<std::string(const test::TempDir& folder, std::shared_ptr<void>& keep)> make;
    Errc code;
    const char* errorFragment;  // the clear error a person reads
};

// Writes a D-Bus activation file for org.freedesktop.secrets whose program runs but never claims
// the name, and returns the folder to hand to the bus. A caller then waits for an activation that
// does not finish.
std::string writeNeverStartingService(const test::TempDir& dir) {
    std::filesystem::create_directories(dir / "services");
    const std::string script = (dir / "never-starts.sh").string();
    {
        // The inner block closes the script before anything runs it; Linux refuses to execute a
        // file that is still open for writing.
        std::ofstream out(script);
        // exec keeps the process id, so the number the shell writes is also that of the sleep, and
        // TearDown can stop it directly.
        out << "#!/bin/sh\necho $$ > '" << (dir / "activated.pid").string() << "'\nexec sleep 60\n";
    }
    ::chmod(script.c_str(), 0755);
    std::ofstream service(dir / "services" / "org.freedesktop.secrets.service");
    service << "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=" << script << "\n";
    return (dir / "services").string();
}

const DeadBus kDeadBuses[] = {
    {"NoSessionBus",
     [](const test::TempDir& dir, std::shared_ptr<void>&) {
         return "unix:path=" + (dir / "no-such-socket").string();
     },
     Errc::StoreUnavailable, "cannot reach the session bus"},
    {"BusWithoutTheService",
     [](const test::TempDir& dir, std::shared_ptr<void>& keep) {
         auto bus = std::make_shared<test::PrivateBus>(dir.path());
         // The shared_ptr<void> hides the type but still runs the destructor of PrivateBus, so the
         // bus lives exactly as long as the test holds keep.
         keep = bus;
         return bus->address();
     },
     Errc::StoreUnavailable, "the Secret Service does not answer"},
    {"ServiceThatNeverStarts",
     [](const test::TempDir& dir, std::shared_ptr<void>& keep) {
         // Here the bus itself works and tries to start the service, so the store has to give up
         // by its own limit: Timeout, not StoreUnavailable. The 300 in the expected text is the
         // limit the test passes.
         auto bus = std::make_shared<test::PrivateBus>(dir.path(), writeNeverStartingService(dir));
         keep = bus;
         return bus->address();
     },
     Errc::Timeout, "did not answer within 300 ms"},
};

void PrintTo(const DeadBus& bus, std::ostream* out) {
    *out << bus.name;
}

class SecretServiceDeadBusTest : public ::testing::TestWithParam<DeadBus> {
protected:
    void TearDown() override {
        // The activated stand-in that never starts: stop it by the pid it wrote.
        std::ifstream pidFile(dir_ / "activated.pid");
        pid_t pid = 0;
        // A missing file makes the read fail, as in the other two cases. The pid > 0 check matters
        // because kill() with 0 would signal the whole process group of the test.
        if (pidFile >> pid && pid > 0) {
            ::kill(pid, SIGTERM);
        }
    }
    test::TempDir dir_;
};

// Runs the current test again in a new process of this executable, with ZEL_FRESH_PROCESS set;
// gives its exit status.
int rerunInFreshProcess() {
    // For a parameterised test these names include the instance, as in
    // Buses/SecretServiceDeadBusTest and the row's name at the end, so the filter selects this one
    // case alone.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    // The mark tells the child to run the real body; without it each child would start another.
    test::ScopedEnv fresh("ZEL_FRESH_PROCESS", "1");
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) {
        return -1;
    }
    int status = 0;
    // A child ended by a signal has no exit status, so a crash gives -1 and cannot pass for
    // success.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

TEST_P(SecretServiceDeadBusTest, FailsWithAClearErrorAndReturns) {
    if (std::getenv("ZEL_FRESH_PROCESS") == nullptr) {
        // GIO keeps the session bus connection of a process once made, whatever the address
        // says later: the bus under test must be the first this process ever sees.
        EXPECT_EQ(rerunInFreshProcess(), 0) << "the case failed in its own process (above)";
        return;
    }
    const DeadBus& bus = GetParam();
    std::shared_ptr<void> keep;
    std::string address = bus.make(dir_, keep);
    ASSERT_FALSE(address.empty()) << "the private bus did not start";
    // Set before the store is made, since the first connection to the session bus fixes the
    // address for the process.
    test::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", address);

    test::LogCapture log;
    auto store = makeSecretServiceStore(300);
    auto found = store->find("secr");
    ASSERT_FALSE(found.ok()) << "no service read as " << (found.value() ? "an item" : "no item");
    EXPECT_EQ(found.code(), bus.code);
    EXPECT_NE(found.error().find(bus.errorFragment), std::string::npos) << found.error();

    // Writing must fail in the same way as reading, and the value given must show up neither in
    // the error nor in the log.
    Status stored = store->store("secr", "S3CRET-CODE");
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.code(), bus.code);
    EXPECT_NE(stored.error().find(bus.errorFragment), std::string::npos) << stored.error();
    EXPECT_EQ(stored.error().find("S3CRET-CODE"), std::string::npos);
    EXPECT_FALSE(log.contains("S3CRET-CODE"));
}

INSTANTIATE_TEST_SUITE_P(Buses, SecretServiceDeadBusTest, ::testing::ValuesIn(kDeadBuses),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace zel
