// The service's endpoints end to end below HTTP: a real SQLite store in a temporary folder (and
// the verification's guarantees also on a private PostgreSQL cluster), a fake clock, a gateway
// that keeps what it was given.
#include "server/ServerCore.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include <thread>

#include "platform/Crypto.h"
#include "server/Accounts.h"
#include "server/AuditTrail.h"
#include "server/OperatorEvents.h"
#include "server/PhoneText.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FileFaults.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PgSession.h"
#include "tests/support/PostgresCluster.h"
#include "tests/support/ReadFile.h"
#include "tests/support/TempDir.h"
#include "wire/PhonePath.h"
#include "wire/Signing.h"
#include "wire/TokenCodeMath.h"

// libpqxx 6.4 loses the result of a statement whose connection broke (allocated in libpq, under
// exec_prepared); the lost-connection test below makes exactly that happen.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libpq.so.5\n";
}

namespace zel::server {
namespace {

constexpr double kStart = 1797592800.25;  // 2026-12-18 11:20:00.25 UTC
const std::string kPhone = "13812345678";
const std::string kHost = "127.0.0.1:8080";
constexpr const char* kVerifyKey = "login-server-key-0123456789";
const std::string kBearer = std::string("Bearer ") + kVerifyKey;

class KeepingGateway final : public SmsGateway {
public:
    const char* name() const override { return "test"; }
    Status send(const SmsMessage& message) override {
        if (fail) {
            return Status::failure(Errc::Gateway, "gateway down");
        }
        std::lock_guard lock(mutex);  // code requests may come at once
        sent.push_back(message);
        return Status::success();
    }
    std::vector<SmsMessage> sent;
    bool fail = false;
    std::mutex mutex;
};

// The phone's path form as the client makes it.
std::string pathForm(const std::string& phone, const Settings& settings) {
    const auto cipher =
        crypto::aes256CbcEncrypt(crypto::bytesOf(settings.phoneCipherKey),
                                 crypto::bytesOf(settings.phoneCipherIv), crypto::bytesOf(phone));
    return phonePathForm(crypto::base64Encode(*cipher));
}

struct SignedCall {
    std::string target;
    std::string stamp;
    std::string sign;
    Reply reply;
};

class ServerCoreTest : public ::testing::Test {
protected:
    void SetUp() override { makeCore("sqlite:" + (dir_ / "zelserver.db").string(), {}); }

    void makeCore(const std::string& databaseUrl, std::map<std::string, std::string> keys) {
        settings_ = Settings{};
        settings_.raw = std::move(keys);
        auto config = loadServerConfig(settings_, dir_.path().string());
        ASSERT_TRUE(config) << config.error();
        config_ = config.value();
        auto store = openStore(databaseUrl, 2, false, config_.databaseTimeoutMs, servingTuning());
        ASSERT_TRUE(store) << store.error();
        store_ = std::move(store.value());
        core_ = std::make_unique<ServerCore>(config_, settings_, *store_, gateway_, clock_);
        core_->acceptVerifyKeys(VerifyKeys({kVerifyKey}));
    }

    // The stores are opened as `serve` opens them: on PostgreSQL with the bindings kept in memory.
    StoreTuning servingTuning() const {
        return StoreTuning{.sqliteCacheMb = config_.sqliteCacheMb,
                           .bindingCacheEntries = config_.bindingCacheEntries};
    }

    SignedCall put(ServerCore& core, const std::string& target, double stampTime,
                   const std::string& client = "10.0.0.1") {
        SignedCall call;
        call.target = target;
        const auto signature =
            signRequest("http://" + kHost + target, stampTime, 0, settings_.signingPrefix);
        call.stamp = signature.timestamp;
        call.sign = signature.sign;
        call.reply =
            core.activation(SignedInput{{kHost}, target, {call.stamp}, {call.sign}}, client);
        return call;
    }

    Reply sendCode(const std::string& phone, const std::string& client = "10.0.0.1") {
        return put(*core_, "/v2/Activation/" + pathForm(phone, settings_), clock_.now(), client)
            .reply;
    }

    std::string activationTarget(const std::string& phone, const std::string& code) {
        return "/v2/Activation/" + pathForm(phone, settings_) + "," + code +
               "/?device=ios&platform=ios&model=Think_Pad&version=12";
    }

    // The code the client sends: that of the step `stepsBack` before the current one.
    std::string activationCode(const std::string& phone, const std::string& secret,
                               std::int64_t stepsBack = 1) {
        const auto step = stepCount<std::int64_t>(clock_.now(), 0, settings_.tokenEpoch);
        return tokenCodeForStep(makeTokenSeed(phone, secret),
                                static_cast<std::uint64_t>(step - stepsBack));
    }

    Reply activate(const std::string& phone, const std::string& code) {
        return put(*core_, activationTarget(phone, code), clock_.now()).reply;
    }

    std::string lastCode() const { return gateway_.sent.back().code; }

    // Binds kPhone with a fresh code; gives the verification code.
    std::string bind() {
        EXPECT_EQ(sendCode(kPhone).status, 202);
        const std::string secret = lastCode();
        EXPECT_EQ(activate(kPhone, activationCode(kPhone, secret)).status, 200);
        return secret;
    }

    Reply verify(const std::string& phone, const std::string& code) {
        ++verifyCalls_;
        return core_->verify({"Bearer " + std::string(kVerifyKey)},
                             nlohmann::json{{"phone", phone}, {"code", code}}.dump());
    }

    // The statuses of `copies` verifications of one code sent at once, each from a thread.
    std::vector<int> verifyAtOnce(const std::string& code, std::size_t copies) {
        std::vector<int> statuses(copies);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < copies; ++i) {
            threads.emplace_back([&, i] { statuses[i] = verify(kPhone, code).status; });
        }
        for (auto& t : threads) {
            t.join();
        }
        return statuses;
    }

    // A code request for each (phone, client address) at once; the statuses in that order.
    std::vector<int> sendAtOnce(const std::vector<std::pair<std::string, std::string>>& requests) {
        std::vector<int> statuses(requests.size());
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < requests.size(); ++i) {
            threads.emplace_back(
                [&, i] { statuses[i] = sendCode(requests[i].first, requests[i].second).status; });
        }
        for (auto& t : threads) {
            t.join();
        }
        return statuses;
    }

    // The attack: one host holding 20 addresses of its /24 asked codes for many phones, each
    // address within its own cap (SMS pumping). The addresses of one /24 (or one /64) share one
    // cap, and every client the service's, however many ask at once.
    void networksShareOneCapAndTheServiceHasItsOwn() {
        std::vector<std::pair<std::string, std::string>> requests;
        int phone = 0;
        const auto fromEach = [&](const std::string& prefix, int addresses, int each) {
            requests.clear();
            for (int a = 1; a <= addresses; ++a) {
                for (int n = 0; n < each; ++n) {
                    requests.emplace_back("1390000" + std::to_string(1000 + phone++),
                                          prefix + std::to_string(a));
                }
            }
            const std::vector<int> statuses = sendAtOnce(requests);
            return std::count(statuses.begin(), statuses.end(), 202);
        };
        EXPECT_EQ(fromEach("198.51.100.", 20, 2), 10) << "20 addresses of one /24: its cap";
        EXPECT_EQ(fromEach("2001:db8:1:2::", 20, 2), 10) << "20 addresses of one /64: its cap";
        EXPECT_EQ(fromEach("::ffff:198.51.100.", 1, 1), 0) << "the /24, as an IPv6 socket sees it";
        const Reply network = sendCode("13911110000", "198.51.100.99");
        EXPECT_EQ(network.status, 429);
        EXPECT_EQ(network.retryAfterS, 12 * 3600 + 40 * 60) << "until the end of the UTC day";
        EXPECT_EQ(fromEach("198.51.101.", 1, 1), 1) << "the next /24 has its own";
        EXPECT_EQ(fromEach("2001:db8:1:3::", 1, 1), 1) << "the next /64 has its own";
        // 22 sent: the service's cap of 25 leaves three for any number of networks.
        requests.clear();
        for (int n = 0; n < 10; ++n) {
            requests.emplace_back("1390000" + std::to_string(2000 + n),
                                  "192.0." + std::to_string(n) + ".1");
        }
        const std::vector<int> statuses = sendAtOnce(requests);
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 202), 3);
        const Reply total = sendCode("13911110001", "192.0.200.1");
        EXPECT_EQ(total.status, 429);
        EXPECT_EQ(nlohmann::json::parse(total.body).value("error", ""),
                  "daily limit of the service reached");
        EXPECT_EQ(gateway_.sent.size(), 25u);
        clock_.advance(86400);
        EXPECT_EQ(sendCode("13911110002", "198.51.100.1").status, 202) << "a new day";
    }

    std::string currentCode(const std::string& secret, std::int64_t delta = 0) {
        const auto step = stepCount<std::int64_t>(clock_.now(), 0, settings_.tokenEpoch);
        return tokenCodeForStep(makeTokenSeed(kPhone, secret),
                                static_cast<std::uint64_t>(step + delta));
    }

    Reply verifyUser(const std::string& user, const std::string& code) {
        return core_->verify({kBearer}, nlohmann::json{{"user", user}, {"code", code}}.dump());
    }

    void addAccount(const std::string& user, const std::string& phone) {
        const auto account = makeAccount(user, phone, config_.defaultCountryCode);
        ASSERT_TRUE(account) << account.error();
        ASSERT_TRUE(store_->putAccounts(
            {account.value()},
            operatorEvent(EventKind::AccountAdded, truncatedSeconds(clock_.now()))))
            << user;
    }

    // Another spelling of kPhone, two users of it and a user of a phone never bound: every name
    // of the binding reaches it, each step once among them all, and no name dodges the lockout
    // that wrong codes under the others brought on.
    void everyNameOfABindingSharesItsStepsAndLockout() {
        const std::string secret = bind();
        addAccount("alice", "+86 138-1234-5678");
        addAccount("bob@example.org", "８６１３８１２３４５６７８");  // full-width digits
        addAccount("carol", "13900000000");
        const std::string spelling = "0086 138 1234 5678";
        using Call = std::function<Reply(const std::string&)>;
        const std::vector<std::pair<const char*, Call>> names = {
            {"exact text", [&](const std::string& code) { return verify(kPhone, code); }},
            {"other spelling", [&](const std::string& code) { return verify(spelling, code); }},
            {"alice", [&](const std::string& code) { return verifyUser("alice", code); }},
            {"bob", [&](const std::string& code) { return verifyUser("bob@example.org", code); }},
        };
        clock_.advance(120);
        for (const auto& [name, call] : names) {
            clock_.advance(60);
            EXPECT_EQ(call(currentCode(secret)).status, 200) << name;
            for (const auto& [other, again] : names) {
                EXPECT_EQ(error(again(currentCode(secret))), "code already used")
                    << name << " then " << other;
            }
        }
        EXPECT_EQ(verifyUser("nobody", "123456").status, 404);
        EXPECT_EQ(error(verifyUser("nobody", "123456")), "user not bound");
        EXPECT_EQ(verifyUser("carol", "123456").status, 404) << "an account without a token";
        EXPECT_EQ(verifyUser("Alice", currentCode(secret, 1)).status, 404) << "names are exact";

        // Ten wrong codes, each name taking its turn: the binding is locked under every name.
        const std::string wrong = currentCode(secret, 5);
        for (std::size_t i = 0; i < 10; ++i) {
            EXPECT_EQ(error(names[i % names.size()].second(wrong)), "wrong code") << i;
        }
        for (const auto& [name, call] : names) {
            const Reply locked = call(currentCode(secret, 1));
            EXPECT_EQ(locked.status, 423) << name;
            EXPECT_EQ(locked.retryAfterS, 60) << name;
        }
        ASSERT_TRUE(store_->unlock(canonicalPhone(kPhone, config_.defaultCountryCode), {}).value());
        EXPECT_EQ(verifyUser("bob@example.org", currentCode(secret, 1)).status, 200);
    }

    // core_ and `count - 1` more cores, each on a store of its own opened on `databaseUrl` (the
    // database of core_): as many processes of one service.
    std::vector<ServerCore*> coresOnOneDatabase(const std::string& databaseUrl, std::size_t count) {
        std::vector<ServerCore*> cores = {core_.get()};
        while (cores.size() < count) {
            auto store =
                openStore(databaseUrl, 2, false, config_.databaseTimeoutMs, servingTuning());
            EXPECT_TRUE(store) << store.error();
            if (!store) {
                break;
            }
            moreStores_.push_back(std::move(store.value()));
            moreCores_.push_back(std::make_unique<ServerCore>(
                config_, settings_, *moreStores_.back(), gateway_, clock_));
            moreCores_.back()->acceptVerifyKeys(VerifyKeys({kVerifyKey}));
            cores.push_back(moreCores_.back().get());
        }
        return cores;
    }

    // A six-digit code that is none of the activation codes of `pending` for the steps from
    // three before to two after the current one: wrong for a while, whatever the step then.
    std::string wrongActivationCode(const std::string& phone, const std::string& pending) {
        for (int n = 0;; ++n) {
            std::string code = std::to_string(100000 + n);
            bool taken = false;
            for (std::int64_t back = -2; back <= 3; ++back) {
                taken = taken || activationCode(phone, pending, back) == code;
            }
            if (!taken) {
                return code;
            }
        }
    }

    // The attack: a stranger who can sign (every token holds the signing prefix) asks a code
    // for a bound phone (the SMS goes to its owner) and sends wrong activations: ten of them
    // locked the owner's logins (423 at /v2/Verify), and the same SMS gave a second, longer lock.
    void aStrangersWrongActivationsNeverLockTheOwnersLogins() {
        const std::string secret = bind();
        clock_.advance(60);
        ASSERT_EQ(sendCode(kPhone, "203.0.113.9").status, 202);
        const std::string wrong = wrongActivationCode(kPhone, lastCode());
        std::vector<int> statuses;
        for (int i = 0; i < 20; ++i) {
            clock_.advance(1);
            statuses.push_back(activate(kPhone, wrong).status);
        }
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 403), 10);
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 423), 10);
        const Reply owner = verify(kPhone, currentCode(secret));
        EXPECT_EQ(owner.status, 200) << "the owner logs in: " << owner.body;
        EXPECT_EQ(sendCode(kPhone).status, 423) << "a re-binding waits: the stranger's worst";
        clock_.advance(60);
        EXPECT_EQ(verify(kPhone, currentCode(secret)).status, 200);

        // The other way round: wrong codes at the verification lock the verification only.
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(error(verify(kPhone, currentCode(secret, 5))), "wrong code") << i;
        }
        EXPECT_EQ(verify(kPhone, currentCode(secret, 1)).status, 423);
        clock_.advance(120);  // past the activation's second lock (120 s)
        ASSERT_EQ(sendCode(kPhone).status, 202) << "the owner may still bind anew";
        EXPECT_EQ(activate(kPhone, activationCode(kPhone, lastCode())).status, 200);
    }

    // Binds `phone` through `core` (another process's, when it is not core_) with a fresh code;
    // gives the verification code.
    std::string bindThrough(ServerCore& core, const std::string& phone) {
        EXPECT_EQ(
            put(core, "/v2/Activation/" + pathForm(phone, settings_), clock_.now()).reply.status,
            202);
        const std::string secret = lastCode();
        EXPECT_EQ(put(core, activationTarget(phone, activationCode(phone, secret)), clock_.now())
                      .reply.status,
                  200);
        return secret;
    }

    // The code of the binding of the text `phone` for the step `delta` after the current one.
    std::string codeOf(const std::string& phone, const std::string& secret,
                       std::int64_t delta = 0) {
        const auto step = stepCount<std::int64_t>(clock_.now(), 0, settings_.tokenEpoch);
        return tokenCodeForStep(makeTokenSeed(phone, secret),
                                static_cast<std::uint64_t>(step + delta));
    }

    // Verifications `core` answered on the binding its store keeps: "hit" (decided there) or
    // "changed" (sent back to the read), as its metrics count them.
    static std::uint64_t cacheCount(ServerCore& core, const std::string& outcome) {
        const std::string body = core.metrics().body;
        const std::string name = "zelserver_binding_cache_total{outcome=\"" + outcome + "\"} ";
        const auto at = body.find(name);
        return at == std::string::npos ? 0 : std::stoull(body.substr(at + name.size()));
    }

    // Loads the stored bindings into the store's cache as `serve` does at start, and waits for
    // the load's end: how many bindings the cache holds.
    static std::size_t warm(Store& store) {
        std::promise<Result<std::size_t>> loaded;
        auto future = loaded.get_future();
        store.warmBindingCache([&loaded](const Result<std::size_t>& n) { loaded.set_value(n); });
        const auto count = future.get();
        EXPECT_TRUE(count) << count.error();
        return count ? count.value() : 0;
    }

    // The attack: 100 wrong codes sent at once were all compared and up to 85 answered "wrong
    // code" on PostgreSQL (each read saw the phone unlocked); a right one among them would have
    // been told apart too. Now every wrong code is counted before it is answered: exactly
    // lockout_failures are answered as wrong, the others as locked, as the right code then is.
    // The burst is spread over `cores`, each on its own store of one database, as processes are.
    void aBurstOfWrongCodesIsAnsweredAsWrongOnlyUpToTheLockout(
        const std::vector<ServerCore*>& cores, const std::function<void()>& afterBind = {}) {
        const std::string secret = bind();
        if (afterBind) {
            afterBind();
        }
        clock_.advance(120);
        const std::string wrong = currentCode(secret, 5);
        std::vector<Reply> replies(100);
        {
            std::vector<std::thread> threads;
            for (std::size_t i = 0; i < replies.size(); ++i) {
                threads.emplace_back([&, i] {
                    replies[i] = cores[i % cores.size()]->verify(
                        {kBearer}, nlohmann::json{{"phone", kPhone}, {"code", wrong}}.dump());
                });
            }
            for (auto& t : threads) {
                t.join();
            }
        }
        const auto wrongs = std::count_if(replies.begin(), replies.end(), [](const Reply& r) {
            return r.status == 401 && error(r) == "wrong code";
        });
        const auto locked = std::count_if(replies.begin(), replies.end(), [](const Reply& r) {
            return r.status == 423 && error(r) == "phone locked" && r.retryAfterS == 60;
        });
        EXPECT_EQ(wrongs, 10);
        EXPECT_EQ(locked, 90);
        // The trail holds what was counted, written with the count: ten failures, one lock.
        std::map<EventKind, int> events;
        ASSERT_TRUE(store_->readEvents(0, canonicalPhone(kPhone, config_.defaultCountryCode),
                                       [&](const ServerEvent& e) { ++events[e.kind]; }));
        EXPECT_EQ(events[EventKind::VerifyFailed], 10);
        EXPECT_EQ(events[EventKind::Locked], 1);
        const Reply right = verify(kPhone, currentCode(secret));
        EXPECT_EQ(right.status, 423) << "the right code now gets the wrong ones' answer";
        EXPECT_EQ(error(right), "phone locked");
        clock_.advance(60);
        EXPECT_EQ(verify(kPhone, currentCode(secret)).status, 200) << "the lock ended";
    }

    // The lock's time, worked out by the store's one statement, follows lockoutDuration for
    // every count of lockouts, up to and past the longest (SQL's shift stops at 32 doublings).
    void verificationLocksGrowAsThePolicySays() {
        constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
        struct Row {
            const char* name;
            LockoutPolicy policy;
        };
        const Row rows[] = {{"Default", {10, 60, 3600}},
                            {"OneFailureLocks", {1, 1, kInt32Max}},
                            {"LongestBase", {2, kInt32Max, kInt32Max}},
                            {"CappedEarly", {3, 100, 1000}}};
        for (const Row& row : rows) {
            const std::string key = std::string("key-") + row.name;
            std::int64_t now = 1000;
            for (std::int64_t lockouts = 0; lockouts < 40; ++lockouts) {
                for (std::int64_t n = 1; n < row.policy.failures; ++n) {
                    const auto counted = store_->countVerifyFailure(key, now, row.policy, {});
                    ASSERT_TRUE(counted) << counted.error();
                    ASSERT_TRUE(counted->counted && !counted->lockedNow) << row.name << " " << n;
                }
                const auto locking = store_->countVerifyFailure(key, now, row.policy, {});
                ASSERT_TRUE(locking) << locking.error();
                ASSERT_TRUE(locking->counted && locking->lockedNow) << row.name << " " << lockouts;
                ASSERT_EQ(locking->lockedUntil, now + lockoutDuration(lockouts, row.policy))
                    << row.name << " after " << lockouts << " lockouts";
                const auto refused =
                    store_->countVerifyFailure(key, locking->lockedUntil - 1, row.policy, {});
                ASSERT_TRUE(refused) << refused.error();
                EXPECT_FALSE(refused->counted) << row.name << ": locked, nothing counted";
                EXPECT_EQ(refused->lockedUntil, locking->lockedUntil) << row.name;
                now = locking->lockedUntil;  // the lock's last second is over
            }
        }
    }

    // With rebind_hold_s, a code request for a bound phone holds its re-binding: the old token
    // keeps working, every activation (right or wrong, counted for nothing) is refused with the
    // time left, a second code request does not move the hold's end, and the held code still
    // binds once the hold is over. A first binding is never held.
    void aRebindingWaitsOutItsHoldWhileTheOldTokenWorks() {
        constexpr std::int64_t kHold = 3600;  // far past the code's 300 s
        store_->queueEventsForRelyingParties(true);
        const auto queuedKinds = [this] {
            std::vector<std::string> kinds;
            const auto due = store_->dueEvents(std::numeric_limits<std::int64_t>::max(), 10);
            for (const auto& e : due.value()) {
                kinds.push_back(nlohmann::json::parse(e.body).value("event", "?"));
            }
            return kinds;
        };
        const std::string old = bind();
        clock_.advance(60);  // the resend interval
        ASSERT_EQ(sendCode(kPhone).status, 202);
        clock_.advance(120);
        for (const bool right : {true, false}) {
            const std::string code =
                right ? activationCode(kPhone, lastCode()) : activationCode(kPhone, old);
            const Reply held = activate(kPhone, code);
            EXPECT_EQ(held.status, 429) << right;
            EXPECT_EQ(error(held), "rebinding on hold") << right;
            EXPECT_EQ(held.retryAfterS, kHold - 120) << right;
        }
        EXPECT_EQ(verify(kPhone, currentCode(old)).status, 200) << "the old token works";
        EXPECT_EQ(queuedKinds(), std::vector<std::string>{"bound"})
            << "a held activation tells none";
        clock_.advance(480);  // 600 s after the first request
        ASSERT_EQ(sendCode(kPhone).status, 202);
        const std::string fresh = lastCode();
        clock_.advance(100);
        EXPECT_EQ(activate(kPhone, activationCode(kPhone, fresh)).retryAfterS, kHold - 700)
            << "asking again did not move the hold's end";
        clock_.advance(static_cast<double>(kHold - 700));
        EXPECT_EQ(activate(kPhone, activationCode(kPhone, fresh)).status, 200)
            << "the held code binds once the hold is over (and the wrong code counted nothing)";
        EXPECT_EQ(queuedKinds(), (std::vector<std::string>{"bound", "rebound"}))
            << "the relying parties hear of the re-binding when it is made";
        EXPECT_EQ(error(verify(kPhone, currentCode(old))), "wrong code") << "the old token stops";
        clock_.advance(120);
        ASSERT_EQ(sendCode(kPhone).status, 202);
        EXPECT_EQ(activate(kPhone, activationCode(kPhone, lastCode())).retryAfterS, kHold)
            << "the next code request for the bound phone holds again";
    }

    // The trail's events of a phone key, oldest first.
    std::vector<ServerEvent> events(const std::string& key) {
        std::vector<ServerEvent> out;
        const Status read =
            store_->readEvents(0, key, [&](const ServerEvent& e) { out.push_back(e); });
        EXPECT_TRUE(read) << read.error();
        return out;
    }

    // A binding's life through the core and the operator's commands, with lockout_failures = 3:
    // each step leaves its rows (and only those) with the fields of its event, the trail holds
    // none of the codes or secrets involved, and after `unbind` the phone and its user are
    // answered 404 while the phone's counters stay.
    void everyStepOfABindingsLifeIsInTheTrail() {
        const std::string key = canonicalPhone(kPhone, config_.defaultCountryCode);
        const std::int64_t t0 = truncatedSeconds(clock_.now());
        std::vector<std::string> secrets = {kVerifyKey};
        const auto secretsOf = [&](const std::string& secret) {
            secrets.push_back(secret);
            for (std::int64_t d = -3; d <= 3; ++d) {
                secrets.push_back(currentCode(secret, d));
                secrets.push_back(activationCode(kPhone, secret, d));
            }
        };
        ASSERT_EQ(sendCode(kPhone, "198.51.100.1").status, 202);
        const std::string first = lastCode();
        secretsOf(first);
        const std::string right = activationCode(kPhone, first);
        EXPECT_EQ(activate(kPhone, right == "000000" ? "000001" : "000000").status, 403);
        ASSERT_EQ(activate(kPhone, right).status, 200);
        clock_.advance(60);
        ASSERT_EQ(sendCode(kPhone).status, 202);
        const std::string second = lastCode();
        secretsOf(second);
        ASSERT_EQ(put(*core_,
                      "/v2/Activation/" + pathForm(kPhone, settings_) + "," +
                          activationCode(kPhone, second) +
                          "/?device=pc&platform=linux&model=Other&version=13",
                      clock_.now(), "203.0.113.9")
                      .reply.status,
                  200);
        clock_.advance(120);
        const std::string code = currentCode(second);
        const auto verifyFrom = [&](const nlohmann::json& body, const std::string& client) {
            return core_->verify({kBearer}, body.dump(), client);
        };
        EXPECT_EQ(verifyFrom({{"phone", "+86 138 1234 5678"}, {"code", code}}, "192.0.2.5").status,
                  200);
        EXPECT_EQ(verifyFrom({{"phone", kPhone}, {"code", code}}, "192.0.2.5").status, 401)
            << "a code used again writes nothing";
        addAccount("alice", kPhone);
        EXPECT_EQ(
            verifyFrom({{"user", "alice"}, {"code", currentCode(second, 1)}}, "192.0.2.6").status,
            200);
        const std::string wrong = currentCode(second, 7);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(verifyFrom({{"phone", kPhone}, {"code", wrong}}, "192.0.2.7").status, 401);
        }
        EXPECT_EQ(verifyFrom({{"phone", kPhone}, {"code", wrong}}, "192.0.2.7").status, 423)
            << "a refusal of a locked phone writes nothing";
        const std::int64_t t1 = truncatedSeconds(clock_.now());
        ASSERT_TRUE(
            store_->unlock(key, operatorEvent(EventKind::Unlocked, t1, kPhone, key)).value());
        EXPECT_EQ(verifyFrom({{"phone", kPhone}, {"code", wrong}}, "192.0.2.7").status, 401);
        std::ostringstream out;
        std::ostringstream err;
        ASSERT_EQ(unbindCommand(*store_, config_, "0086 138-1234-5678", t1, out, err), 0)
            << err.str();
        EXPECT_EQ(out.str(), "unbound 138****5678\n");
        EXPECT_EQ(error(verify(kPhone, currentCode(second, 1))), "phone not bound");
        EXPECT_EQ(error(verifyUser("alice", currentCode(second, 1))), "user not bound");
        EXPECT_EQ(unbindCommand(*store_, config_, kPhone, t1, out, err), 1) << "none is left";

        const std::string keyId = "a3453b96";  // computed with python3 hashlib.sha256
        const std::string me = operatorClient();
        struct Row {
            std::int64_t time;
            EventKind kind;
            std::string client, keyId, user, device, model;
        };
        const std::int64_t t2 = t0 + 60;
        const std::int64_t t3 = t0 + 180;
        const std::vector<Row> expected = {
            {t0, EventKind::CodeSent, "198.51.100.1", "", "", "", ""},
            {t0, EventKind::ActivationRefused, "10.0.0.1", "", "", "", ""},
            {t0, EventKind::Bound, "10.0.0.1", "", "", "ios", "Think_Pad"},
            {t2, EventKind::CodeSent, "10.0.0.1", "", "", "", ""},
            {t2, EventKind::Rebound, "203.0.113.9", "", "", "pc", "Other"},
            {t3, EventKind::VerifyOk, "192.0.2.5", keyId, "", "", ""},
            {t3, EventKind::AccountAdded, me, "", "alice", "", ""},
            {t3, EventKind::VerifyOk, "192.0.2.6", keyId, "alice", "", ""},
            {t3, EventKind::VerifyFailed, "192.0.2.7", keyId, "", "", ""},
            {t3, EventKind::VerifyFailed, "192.0.2.7", keyId, "", "", ""},
            {t3, EventKind::VerifyFailed, "192.0.2.7", keyId, "", "", ""},
            {t3, EventKind::Locked, "192.0.2.7", keyId, "", "", ""},
            {t3, EventKind::Unlocked, me, "", "", "", ""},
            {t3, EventKind::VerifyFailed, "192.0.2.7", keyId, "", "", ""},
            {t3, EventKind::Unbound, me, "", "", "pc", "Other"},
        };
        const auto rows = events(key);
        ASSERT_EQ(rows.size(), expected.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const ServerEvent& e = rows[i];
            const Row& want = expected[i];
            const std::string name = std::to_string(i) + " " + toString(want.kind);
            EXPECT_EQ(toString(e.kind), std::string(toString(want.kind))) << name;
            EXPECT_EQ(e.time, want.time) << name;
            EXPECT_EQ(e.key, key) << name;
            EXPECT_EQ(e.phone, kPhone) << name;
            EXPECT_EQ(e.client, want.client) << name;
            EXPECT_EQ(e.keyId, want.keyId) << name;
            EXPECT_EQ(e.user, want.user) << name;
            EXPECT_EQ(e.device, want.device) << name;
            EXPECT_EQ(e.model, want.model) << name;
            for (const std::string* field : {&e.phone, &e.key, &e.client, &e.keyId, &e.user,
                                             &e.device, &e.platform, &e.model, &e.version}) {
                for (const std::string& secret : secrets) {
                    EXPECT_EQ(field->find(secret), std::string::npos) << name << ": " << *field;
                }
            }
        }
        // The wrong code after the unlock is still counted: under a bound of two, one more
        // locks at once.
        const LockoutPolicy two{2, 60, 3600};
        const auto counted = store_->countVerifyFailure(
            key, t1, two, operatorEvent(EventKind::VerifyFailed, t1, kPhone, key));
        ASSERT_TRUE(counted) << counted.error();
        EXPECT_TRUE(counted->lockedNow) << "unbinding keeps the phone's counters";
    }

    // With a receiver for the relying parties, a lock that wrong verifications bring on is
    // queued for them as the one an activation brings on is, on either backend, beside the
    // binding's own event.
    void aLockByVerificationsIsQueuedForTheRelyingParties() {
        store_->queueEventsForRelyingParties(true);
        const std::string secret = bind();
        clock_.advance(120);
        const std::string wrong = currentCode(secret, 7);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(error(verify(kPhone, wrong)), "wrong code") << i;
        }
        EXPECT_EQ(verify(kPhone, wrong).status, 423);
        const auto due = store_->dueEvents(truncatedSeconds(clock_.now()) + 1, 100);
        ASSERT_TRUE(due) << due.error();
        std::vector<std::string> kinds;
        for (const QueuedEvent& queued : due.value()) {
            kinds.push_back(nlohmann::json::parse(queued.body).value("event", "?"));
        }
        EXPECT_EQ(kinds, (std::vector<std::string>{"bound", "locked"}));
    }

    static std::string error(const Reply& reply) {
        const auto json = nlohmann::json::parse(reply.body, nullptr, false);
        return json.is_object() && json.contains("error") ? json["error"].get<std::string>() : "";
    }

    test::TempDir dir_;
    FakeClock clock_{kStart};
    Settings settings_;
    ServerConfig config_;
    KeepingGateway gateway_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<ServerCore> core_;
    std::atomic<std::size_t> verifyCalls_ = 0;        // by verify(), from several threads at once
    std::vector<std::unique_ptr<Store>> moreStores_;  // before the cores on them, which go first
    std::vector<std::unique_ptr<ServerCore>> moreCores_;
};

TEST_F(ServerCoreTest, UtcNowIsTheClockInTheExactPattern) {
    const Reply reply = core_->utcNow();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "2026-12-18 11:20:00");
    EXPECT_EQ(reply.contentType, "text/plain; charset=utf-8");
    clock_.set(kStart + 59.7);
    EXPECT_EQ(core_->utcNow().body, "2026-12-18 11:20:59");
}

TEST_F(ServerCoreTest, CodeRequestSendsACodeOfTheConfiguredFormat) {
    const Reply reply = sendCode(kPhone);
    EXPECT_EQ(reply.status, 202) << reply.body;
    ASSERT_EQ(gateway_.sent.size(), 1u);
    const SmsMessage& message = gateway_.sent[0];
    EXPECT_EQ(message.phone, kPhone);
    ASSERT_EQ(message.code.size(), 12u);
    EXPECT_EQ(message.code.find_first_not_of(kUnambiguousSymbols), std::string::npos);
    EXPECT_NE(message.text.find(" " + message.code + "，"), std::string::npos)
        << "shown exactly as it must be typed: " << message.text;
    EXPECT_EQ(message.sentAt, static_cast<std::int64_t>(kStart));
    // Such a code binds as any other: the token takes the text as typed into its seed.
    EXPECT_EQ(activate(kPhone, activationCode(kPhone, message.code)).status, 200);

    makeCore("sqlite:" + (dir_ / "digits.db").string(), {{"verification_code_format", "digits:8"}});
    ASSERT_EQ(sendCode(kPhone).status, 202);
    EXPECT_EQ(lastCode().size(), 8u);
    EXPECT_EQ(lastCode().find_first_not_of("0123456789"), std::string::npos);
}

TEST_F(ServerCoreTest, ResendWaitsAndTheNewCodeReplacesTheOld) {
    ASSERT_EQ(sendCode(kPhone).status, 202);
    const std::string first = lastCode();
    clock_.advance(59);
    const Reply early = sendCode(kPhone);
    EXPECT_EQ(early.status, 429);
    EXPECT_EQ(early.retryAfterS, 1) << "one second of the interval is left";
    EXPECT_EQ(gateway_.sent.size(), 1u);
    clock_.advance(1);
    ASSERT_EQ(sendCode(kPhone).status, 202);
    const std::string second = lastCode();
    if (first != second) {
        EXPECT_EQ(activate(kPhone, activationCode(kPhone, first)).status, 403);
    }
    EXPECT_EQ(activate(kPhone, activationCode(kPhone, second)).status, 200);
}

TEST_F(ServerCoreTest, DailyCapsPerPhoneAndPerClient) {
    makeCore("sqlite:" + (dir_ / "caps.db").string(),
             {{"daily_cap_phone", "2"}, {"daily_cap_client", "3"}});
    EXPECT_EQ(sendCode(kPhone, "10.0.0.1").status, 202);
    clock_.advance(60);
    EXPECT_EQ(sendCode(kPhone, "10.0.0.2").status, 202);
    clock_.advance(60);
    EXPECT_EQ(sendCode(kPhone, "10.0.0.3").status, 429) << "third send of the phone today";
    // Client 10.0.0.1: one send so far, two more allowed for other phones, then its cap.
    EXPECT_EQ(sendCode("13900000001", "10.0.0.1").status, 202);
    EXPECT_EQ(sendCode("13900000002", "10.0.0.1").status, 202);
    EXPECT_EQ(sendCode("13900000003", "10.0.0.1").status, 429) << "fourth send of the client";
    EXPECT_EQ(gateway_.sent.size(), 4u);
    // A new UTC day starts new counts.
    clock_.advance(86400);
    EXPECT_EQ(sendCode(kPhone, "10.0.0.1").status, 202);
    EXPECT_EQ(sendCode("13900000003", "10.0.0.1").status, 202);
}

const std::map<std::string, std::string> kNetworkCaps = {
    {"daily_cap_client", "2"}, {"daily_cap_network", "10"}, {"daily_cap_total", "25"}};

TEST_F(ServerCoreTest, NetworksShareOneCapAndTheServiceHasItsOwn) {
    makeCore("sqlite:" + (dir_ / "networks.db").string(), kNetworkCaps);
    networksShareOneCapAndTheServiceHasItsOwn();
}

TEST_F(ServerCoreTest, ActivationAcceptsThePreviousStepWithOneStepEitherWay) {
    struct Row {
        std::int64_t stepsBack;
        int status;
    };
    // The client sends step now-1; one step of clock difference gives now-2 or now.
    const Row rows[] = {{3, 403}, {-1, 403}, {2, 200}, {1, 200}, {0, 200}};
    for (const auto& row : rows) {
        clock_.advance(600);  // past the resend interval; a fresh code for each row
        ASSERT_EQ(sendCode(kPhone).status, 202);
        const Reply reply = activate(kPhone, activationCode(kPhone, lastCode(), row.stepsBack));
        EXPECT_EQ(reply.status, row.status) << "steps back " << row.stepsBack << ": " << reply.body;
    }
}

TEST_F(ServerCoreTest, ActivationStoresTheBindingAndConsumesTheCode) {
    ASSERT_EQ(sendCode(kPhone).status, 202);
    const std::string secret = lastCode();
    const std::string code = activationCode(kPhone, secret);
    ASSERT_EQ(activate(kPhone, code).status, 200);
    const auto bindings = store_->bindings();
    ASSERT_TRUE(bindings);
    ASSERT_EQ(bindings->size(), 1u);
    const Binding& b = bindings->front();
    EXPECT_EQ(b.phone, kPhone);
    EXPECT_EQ(b.secret, secret);
    EXPECT_EQ(b.device, "ios");
    EXPECT_EQ(b.platform, "ios");
    EXPECT_EQ(b.model, "Think_Pad");
    EXPECT_EQ(b.version, "12");
    EXPECT_EQ(b.boundAt, static_cast<std::int64_t>(kStart));
    // The same activation again (a retry, a new signature) is answered as the repeat it is and
    // changes nothing; any other code finds the verification code consumed.
    clock_.advance(1);
    EXPECT_EQ(activate(kPhone, code).status, 200);
    EXPECT_EQ(store_->bindings()->front().boundAt, static_cast<std::int64_t>(kStart));
    const Reply other = activate(kPhone, code == "000000" ? "000001" : "000000");
    EXPECT_EQ(other.status, 403);
    EXPECT_EQ(error(other), "no valid verification code");
}

// The attack: an activation for another spelling of a bound number, sent when no code is live,
// was taken for a repeat of the binding of the other spelling (found by the phone's key); its
// secret, sealed for that other text, did not open, and the answer was 503 "storage unavailable"
// with a database error counted and logged, on demand of anyone who can sign.
TEST_F(ServerCoreTest, AnActivationOfAnotherSpellingIsNoRepeatOfTheBinding) {
    SecretBox::Key key{};
    key.fill(0x5a);
    core_->sealSecretsWith(SecretBox(key));
    const std::string secret = bind();
    const std::string spelling = "+86 138-1234-5678";
    clock_.advance(1);
    for (const std::string& code : {activationCode(spelling, secret),
                                    activationCode(kPhone, secret), std::string("000000")}) {
        const Reply reply = activate(spelling, code);
        EXPECT_EQ(reply.status, 403) << code << ": " << reply.body;
        EXPECT_EQ(error(reply), "no valid verification code") << code;
    }
    EXPECT_NE(core_->metrics().body.find("zelserver_database_errors_total 0\n"), std::string::npos)
        << core_->metrics().body;
    EXPECT_EQ(activate(kPhone, activationCode(kPhone, secret)).status, 200)
        << "the binding's own repeat is still answered as one";
}

// The attack: with no live code, an activation was checked against the binding (steps now-2 to
// now) and answered 200 when it matched, while a miss cost nothing: four connections found a
// bound phone's current code in 4 to 44 s, and /v2/Verify then took it. Now every code gets
// the one answer but the code that made the binding, and that one only within code_ttl_s of it,
// though its step is used (a client's retry of its activation).
TEST_F(ServerCoreTest, TheActivationEndpointTellsNoBoundPhonesCurrentCode) {
    const std::string secret = bind();
    const std::string madeIt = activationCode(kPhone, secret);
    std::string firstBody;
    for (const double later : {1.0, 60.0, 150.0, 299.0, 300.0, 900.0}) {
        clock_.set(kStart + later);
        std::vector<std::string> codes = {currentCode(secret, -2), currentCode(secret, -1),
                                          currentCode(secret), currentCode(secret, 1),
                                          wrongActivationCode(kPhone, secret)};
        codes.erase(std::remove(codes.begin(), codes.end(), madeIt), codes.end());
        for (const std::string& code : codes) {
            const Reply reply = activate(kPhone, code);
            EXPECT_EQ(reply.status, 403) << later << " s after binding: " << reply.body;
            firstBody = firstBody.empty() ? reply.body : firstBody;
            EXPECT_EQ(reply.body, firstBody) << later << " s after binding";
        }
        if (later == 150.0) {
            // A login moves the binding's last step on; the repeat is checked against its own.
            ASSERT_EQ(verify(kPhone, currentCode(secret)).status, 200);
        }
        const Reply repeat = activate(kPhone, madeIt);
        EXPECT_EQ(repeat.status, later < 300 ? 200 : 403) << later << " s after binding";
    }
    EXPECT_EQ(verify(kPhone, currentCode(secret, 1)).status, 200) << "nothing was taken";
    clock_.advance(1);
    EXPECT_EQ(error(activate(kPhone, madeIt)), "no valid verification code");
}

// The attack: the pending code, from which the binding's secret is derived, lay in plain text in
// the phone's row and in the WAL beside it. Now it is sealed from the request on: the files never
// hold it, any spelling of the number still opens it (it is sealed for the number's key), and a
// code sealed under another key is as good as no code.
TEST_F(ServerCoreTest, ThePendingCodeIsSealedForThePhonesKey) {
    SecretBox::Key key{};
    key.fill(0x5a);
    core_->sealSecretsWith(SecretBox(key));
    const auto filesHold = [&](const std::string& code) {
        for (const char* name : {"zelserver.db", "zelserver.db-wal"}) {
            if (test::readFileBytes(dir_ / name).value_or("").find(code) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    const std::string spelling = "+86 138-1234-5678";
    ASSERT_EQ(sendCode(spelling).status, 202);
    const std::string code = lastCode();
    const auto pending = store_->pendingCodes();
    ASSERT_TRUE(pending) << pending.error();
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_EQ(pending->front().first, kPhone) << "the row of the number's key";
    EXPECT_TRUE(SecretBox::isSealed(pending->front().second));
    EXPECT_FALSE(filesHold(code)) << "a pending code in the files";
    EXPECT_EQ(activate(kPhone, activationCode(kPhone, code)).status, 200)
        << "another spelling of the number opens the code";
    EXPECT_FALSE(filesHold(code)) << "a bound code in the files";

    const std::string unbound = "13900000001";
    ASSERT_EQ(sendCode(unbound).status, 202);
    const std::string second = lastCode();
    key.fill(0x33);
    core_->sealSecretsWith(SecretBox(key));
    const Reply other = activate(unbound, activationCode(unbound, second));
    EXPECT_EQ(other.status, 403) << other.body;
    EXPECT_NE(core_->metrics().body.find("zelserver_database_errors_total 0\n"), std::string::npos)
        << "a code sealed under another key is no storage failure";
}

TEST_F(ServerCoreTest, ABindingReplacesTheEarlierOne) {
    const std::string first = bind();
    clock_.advance(120);
    const std::string second = bind();
    const auto bindings = store_->bindings();
    ASSERT_TRUE(bindings);
    ASSERT_EQ(bindings->size(), 1u);
    EXPECT_EQ(bindings->front().secret, second);
    EXPECT_EQ(bindings->front().boundAt, static_cast<std::int64_t>(kStart) + 120);
}

TEST_F(ServerCoreTest, CodeExpiresAfterItsTimeToLive) {
    ASSERT_EQ(sendCode(kPhone).status, 202);
    const std::string secret = lastCode();
    clock_.advance(300);
    const Reply reply = activate(kPhone, activationCode(kPhone, secret));
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(error(reply), "no valid verification code");
}

TEST_F(ServerCoreTest, SignedRequestChecks) {
    const std::string target = "/v2/Activation/" + pathForm(kPhone, settings_);
    const auto good =
        signRequest("http://" + kHost + target, clock_.now(), 0, settings_.signingPrefix);
    struct Row {
        const char* name;
        SignedInput input;
        int status;
        std::string error;
    };
    const std::string tampered = target + "A";
    const std::string stale = std::to_string(static_cast<std::int64_t>(kStart) - 301);
    const auto staleSign =
        signRequest("http://" + kHost + target, kStart - 301, 0, settings_.signingPrefix);
    const std::string nonAscii = "/v2/Activation/\xe6\x89\x8b";
    const std::string garbagePhone = "/v2/Activation/AAAAAAAAAAAAAAAAAAAAAA==";
    const auto garbageSign =
        signRequest("http://" + kHost + garbagePhone, clock_.now(), 0, settings_.signingPrefix);
    const std::string badSign(32, 'a');
    const Row rows[] = {
        {"BadSignature", {{kHost}, target, {good.timestamp}, {badSign}}, 401, "bad signature"},
        {"TamperedTarget",
         {{kHost}, tampered, {good.timestamp}, {good.sign}},
         401,
         "bad signature"},
        {"OtherHost",
         {{"localhost:8080"}, target, {good.timestamp}, {good.sign}},
         401,
         "bad signature"},
        {"StaleTimestamp",
         {{kHost}, target, {stale}, {staleSign.sign}},
         401,
         "timestamp outside the window"},
        {"NonAscii",
         {{kHost}, nonAscii, {good.timestamp}, {good.sign}},
         400,
         "request holds bytes outside printable ASCII"},
        {"UnreadablePhone",
         {{kHost}, garbagePhone, {garbageSign.timestamp}, {garbageSign.sign}},
         400,
         "unreadable phone number"},
    };
    for (const auto& row : rows) {
        const Reply reply = core_->activation(row.input, "10.0.0.1");
        EXPECT_EQ(reply.status, row.status) << row.name << ": " << reply.body;
        EXPECT_EQ(error(reply), row.error) << row.name;
    }
    EXPECT_TRUE(gateway_.sent.empty());
}

TEST_F(ServerCoreTest, ReplayedRequestRefused) {
    const std::string target = "/v2/Activation/" + pathForm(kPhone, settings_);
    const SignedCall first = put(*core_, target, clock_.now());
    EXPECT_EQ(first.reply.status, 202);
    clock_.advance(100);  // still inside the window of the first timestamp
    const Reply replay =
        core_->activation(SignedInput{{kHost}, target, {first.stamp}, {first.sign}}, "10.0.0.1");
    EXPECT_EQ(replay.status, 401);
    EXPECT_EQ(error(replay), "replayed request");
    EXPECT_EQ(gateway_.sent.size(), 1u);
}

TEST_F(ServerCoreTest, TwoServersOnOneDatabaseShareCodesAndReplayCache) {
    // A second core on the same database file stands for a second zelserver process.
    auto otherStore = openStore("sqlite:" + (dir_ / "zelserver.db").string(), 2);
    ASSERT_TRUE(otherStore) << otherStore.error();
    ServerCore other(config_, settings_, *otherStore.value(), gateway_, clock_);

    const std::string target = "/v2/Activation/" + pathForm(kPhone, settings_);
    const SignedCall first = put(*core_, target, clock_.now());
    ASSERT_EQ(first.reply.status, 202);
    EXPECT_EQ(
        other.activation(SignedInput{{kHost}, target, {first.stamp}, {first.sign}}, "10.0.0.1")
            .status,
        401);
    EXPECT_EQ(put(other, target, clock_.now() - 1).reply.status, 429) << "resend interval shared";
    const SignedCall bound =
        put(other, activationTarget(kPhone, activationCode(kPhone, lastCode())), clock_.now());
    EXPECT_EQ(bound.reply.status, 200) << bound.reply.body;
}

TEST_F(ServerCoreTest, TenFailedActivationsLockThePhoneForAGrowingTime) {
    ASSERT_EQ(sendCode(kPhone).status, 202);
    const std::string secret = lastCode();
    const std::string wrong = activationCode(kPhone, secret) == "000000" ? "000001" : "000000";
    for (int i = 1; i <= 10; ++i) {
        clock_.advance(1);  // each attempt its own signature
        EXPECT_EQ(activate(kPhone, wrong).status, 403) << "attempt " << i;
    }
    clock_.advance(1);
    const Reply lockedOut = activate(kPhone, activationCode(kPhone, secret));
    EXPECT_EQ(lockedOut.status, 423);
    EXPECT_EQ(lockedOut.retryAfterS, 59) << "60 s from the tenth failure, one second ago";
    const Reply noCode = sendCode("+86 138 1234 5678");
    EXPECT_EQ(noCode.status, 423) << "no codes for a locked phone";
    EXPECT_EQ(noCode.retryAfterS, 59);
    clock_.advance(59);  // the first lockout lasts 60 s from the tenth failure
    EXPECT_EQ(sendCode(kPhone).status, 202);
    const std::string second = lastCode();
    for (int i = 1; i <= 10; ++i) {
        clock_.advance(1);
        activate(kPhone, activationCode(kPhone, second) == "000000" ? "000001" : "000000");
    }
    clock_.advance(60);
    EXPECT_EQ(activate(kPhone, activationCode(kPhone, second)).status, 423)
        << "the second lockout lasts twice as long";
    // The operator's unlock names the number in any spelling.
    ASSERT_TRUE(store_->unlock(canonicalPhone("+86-138-1234-5678", "86"), {}).value());
    clock_.advance(1);
    EXPECT_EQ(activate(kPhone, activationCode(kPhone, second)).status, 200);
}

TEST_F(ServerCoreTest, ActivationsWithoutALiveCodeCountNothingAndMakeNoRow) {
    // A stranger's wrong activations for a phone that was never sent a code, or whose code
    // expired, cannot lock it.
    for (int i = 1; i <= 20; ++i) {
        clock_.advance(1);
        const Reply reply = activate(kPhone, "123456");
        EXPECT_EQ(reply.status, 403) << i;
        EXPECT_EQ(error(reply), "no valid verification code") << i;
    }
    EXPECT_FALSE(store_->unlock(kPhone, {}).value()) << "no row for the phone";
    const std::string secret = bind();
    EXPECT_FALSE(secret.empty());
}

TEST_F(ServerCoreTest, FifteenSpellingsOfOneNumberShareTheLimits) {
    // The attack: each spelling got its own resend interval and daily count.
    const std::string spellings[] = {
        "13812345678",
        "+8613812345678",
        "+86 138 1234 5678",
        "+86-138-1234-5678",
        "008613812345678",
        "8613812345678",
        "138 1234 5678",
        "138-1234-5678",
        "(138) 1234-5678",
        "\xef\xbc\x91\xef\xbc\x93\xef\xbc\x98\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93"
        "\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96\xef\xbc\x97\xef\xbc\x98",  // full-width
        "\xef\xbc\x8b"
        "86 13812345678",  // full-width plus
        "138\xe2\x80\x8b"
        "12345678",  // a zero-width space
        "tel:+86-138-1234-5678",
        "tel:13812345678",
        "\xd9\xa1\xd9\xa3\xd9\xa8\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6"
        "\xd9\xa7\xd9\xa8",  // Arabic-Indic digits
    };
    for (const auto& spelling : spellings) {
        EXPECT_EQ(canonicalPhone(spelling, "86"), kPhone) << spelling;
    }
    ASSERT_EQ(sendCode(spellings[0]).status, 202);
    clock_.advance(1);
    for (const auto& spelling : spellings) {
        const Reply reply = sendCode(spelling);
        EXPECT_EQ(reply.status, 429) << spelling << ": " << reply.body;
    }
    EXPECT_EQ(gateway_.sent.size(), 1u);
    // The binding keeps the exact text the token sent: its seed is made from it.
    clock_.advance(60);
    const std::string spaced = spellings[2];
    ASSERT_EQ(sendCode(spaced).status, 202);
    const std::string secret = lastCode();
    ASSERT_EQ(activate(spaced, activationCode(spaced, secret)).status, 200);
    const auto bindings = store_->bindings();
    ASSERT_EQ(bindings->size(), 1u);
    EXPECT_EQ(bindings->front().phone, spaced);
}

TEST_F(ServerCoreTest, ParallelDuplicatesOfTheRightCodeNeitherFailNorLock) {
    // The attack: 50 copies of the right code at once gave one 200, failures and a lock.
    makeCore("sqlite:" + (dir_ / "parallel.db").string(), {{"lockout_failures", "3"}});
    const std::string secret = bind();
    clock_.advance(120);
    const std::string code = currentCode(secret);
    const std::vector<int> statuses = verifyAtOnce(code, 50);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 49);
    EXPECT_EQ(verify(kPhone, code).status, 401);
    EXPECT_EQ(verify(kPhone, currentCode(secret, 1)).status, 200) << "not locked";
}

TEST_F(ServerCoreTest, ParallelCopiesOfOneActivationAllBindOnce) {
    // The attack: one right activation sent 20 times at once bound, then locked the phone.
    makeCore("sqlite:" + (dir_ / "parallel.db").string(), {{"lockout_failures", "3"}});
    ASSERT_EQ(sendCode(kPhone).status, 202);
    const std::string secret = lastCode();
    const std::string target = activationTarget(kPhone, activationCode(kPhone, secret));
    std::vector<int> statuses(20);
    {
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < statuses.size(); ++i) {
            // Each copy signed anew (its own timestamp), as a client's retry would be.
            threads.emplace_back([&, i] {
                statuses[i] =
                    put(*core_, target, clock_.now() - static_cast<double>(i)).reply.status;
            });
        }
        for (auto& t : threads) {
            t.join();
        }
    }
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 20);
    ASSERT_EQ(store_->bindings()->size(), 1u);
    clock_.advance(120);
    EXPECT_EQ(verify(kPhone, currentCode(secret)).status, 200) << "bound, not locked";
    // A copy of one signed request is still a replay.
    const SignedCall first = put(*core_, target, clock_.now());
    const Reply replay =
        core_->activation(SignedInput{{kHost}, target, {first.stamp}, {first.sign}}, "10.0.0.1");
    EXPECT_EQ(error(replay), "replayed request");
}

TEST_F(ServerCoreTest, FailuresMustBeConsecutive) {
    ASSERT_EQ(sendCode(kPhone).status, 202);
    const std::string secret = lastCode();
    const std::string wrong = activationCode(kPhone, secret) == "000000" ? "000001" : "000000";
    for (int i = 0; i < 9; ++i) {
        clock_.advance(1);
        ASSERT_EQ(activate(kPhone, wrong).status, 403);
    }
    clock_.advance(1);
    ASSERT_EQ(activate(kPhone, activationCode(kPhone, secret)).status, 200);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(verify(kPhone, currentCode(secret, 5)).status, 401) << i;
    }
    EXPECT_EQ(verify(kPhone, currentCode(secret)).status, 200) << "nine failures do not lock";
}

TEST_F(ServerCoreTest, VerifyAcceptsEachStepOnceWithinOneStepEitherWay) {
    const std::string secret = bind();
    clock_.advance(180);  // three steps after the activation
    struct Row {
        const char* name;
        std::int64_t delta;
        int status;
        const char* error;
    };
    const Row rows[] = {
        {"TwoStepsBack", -2, 401, "wrong code"},
        {"TwoStepsAhead", 2, 401, "wrong code"},
        {"Current", 0, 200, ""},
        {"CurrentAgain", 0, 401, "code already used"},
        {"PreviousAfterCurrent", -1, 401, "code already used"},
        {"Next", 1, 200, ""},
    };
    for (const auto& row : rows) {
        const Reply reply = verify(kPhone, currentCode(secret, row.delta));
        EXPECT_EQ(reply.status, row.status) << row.name << ": " << reply.body;
        EXPECT_EQ(error(reply), row.error) << row.name;
    }
}

TEST_F(ServerCoreTest, TheActivationCodeCannotLogIn) {
    ASSERT_EQ(sendCode(kPhone).status, 202);
    const std::string secret = lastCode();
    const std::string code = activationCode(kPhone, secret);
    ASSERT_EQ(activate(kPhone, code).status, 200);
    EXPECT_EQ(verify(kPhone, code).status, 401);
    EXPECT_EQ(verify(kPhone, currentCode(secret)).status, 200);
}

TEST_F(ServerCoreTest, TenFailedVerificationsLock) {
    const std::string secret = bind();
    clock_.advance(120);
    const std::string right = currentCode(secret);
    const std::string wrong = right == "000000" ? "000001" : "000000";
    for (int i = 1; i <= 10; ++i) {
        EXPECT_EQ(verify(kPhone, wrong).status, 401) << i;
    }
    const Reply locked = verify(kPhone, right);
    EXPECT_EQ(locked.status, 423);
    EXPECT_EQ(error(locked), "phone locked");
    EXPECT_EQ(locked.retryAfterS, 60) << "the first lockout, from now";
    ASSERT_TRUE(store_->unlock(kPhone, {}).value());
    EXPECT_EQ(verify(kPhone, right).status, 200);
}

TEST_F(ServerCoreTest, AStrangersWrongActivationsNeverLockTheOwnersLogins) {
    aStrangersWrongActivationsNeverLockTheOwnersLogins();
}

TEST_F(ServerCoreTest, ABurstOfWrongCodesIsAnsweredAsWrongOnlyUpToTheLockout) {
    // Four stores on one file stand for four processes.
    aBurstOfWrongCodesIsAnsweredAsWrongOnlyUpToTheLockout(
        coresOnOneDatabase("sqlite:" + (dir_ / "zelserver.db").string(), 4));
}

TEST_F(ServerCoreTest, VerificationLocksGrowAsThePolicySays) {
    verificationLocksGrowAsThePolicySays();
}

TEST_F(ServerCoreTest, VerifyRefusesMalformedBodiesAndUnknownPhones) {
    struct Row {
        const char* name;
        std::string body;
        int status;
    };
    const Row rows[] = {
        {"NotJson", "phone=1&code=2", 400},
        {"Array", "[]", 400},
        {"NoCode", R"({"phone":"13812345678"})", 400},
        {"NumberCode", R"({"phone":"13812345678","code":123456})", 400},
        {"FiveDigits", R"({"phone":"13812345678","code":"12345"})", 400},
        {"EmptyPhone", R"({"phone":"","code":"123456"})", 400},
        {"ZeroByteInPhone", R"({"phone":"13812345678\u0000x","code":"123456"})", 400},
        {"NewlineInPhone", R"({"phone":"138\n12345678","code":"123456"})", 400},
        {"NoDigitInPhone", R"({"phone":"tel:+","code":"123456"})", 400},
        {"NotBound", R"({"phone":"13812345678","code":"123456"})", 404},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(core_->verify({kBearer}, row.body).status, row.status) << row.name;
    }
}

TEST_F(ServerCoreTest, ALockByVerificationsIsQueuedForTheRelyingParties) {
    makeCore("sqlite:" + (dir_ / "queue.db").string(), {{"lockout_failures", "3"}});
    aLockByVerificationsIsQueuedForTheRelyingParties();
}

TEST_F(ServerCoreTest, EveryStepOfABindingsLifeIsInTheTrail) {
    makeCore("sqlite:" + (dir_ / "trail.db").string(), {{"lockout_failures", "3"}});
    everyStepOfABindingsLifeIsInTheTrail();
}

TEST_F(ServerCoreTest, EveryNameOfABindingSharesItsStepsAndLockout) {
    everyNameOfABindingSharesItsStepsAndLockout();
}

TEST_F(ServerCoreTest, VerifyByUserRefusesMalformedNames) {
    const std::string longest(kUserNameMaxBytes, 'u');
    addAccount(longest, kPhone);
    struct Row {
        const char* name;
        std::string body;
        int status;
    };
    const Row rows[] = {
        {"UserAndPhone", R"({"user":"alice","phone":"13812345678","code":"123456"})", 400},
        {"NumberUser", R"({"user":7,"code":"123456"})", 400},
        {"EmptyUser", R"({"user":"","code":"123456"})", 400},
        {"TabInUser", R"({"user":"al\tice","code":"123456"})", 400},
        {"ZeroByteInUser", R"({"user":"alice\u0000root","code":"123456"})", 400},
        {"C1ControlInUser", R"({"user":"alice\u0085","code":"123456"})", 400},
        {"NotUtf8", std::string(R"({"user":"al)") + "\xff" + R"(ice","code":"123456"})", 400},
        {"TooLong", nlohmann::json{{"user", longest + "u"}, {"code", "123456"}}.dump(), 400},
        {"LongestNameUnbound", nlohmann::json{{"user", longest}, {"code", "123456"}}.dump(), 404},
        {"UnicodeName", R"({"user":"張三","code":"123456"})", 404},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(core_->verify({kBearer}, row.body).status, row.status) << row.name;
    }
    // A caller without a key learns nothing of the accounts either.
    EXPECT_EQ(core_->verify({}, R"({"user":"nobody","code":"123456"})").status, 401);
}

TEST_F(ServerCoreTest, VerifyNeedsALoginServersKey) {
    const std::string secret = bind();
    clock_.advance(120);
    const std::string body =
        nlohmann::json{{"phone", kPhone}, {"code", currentCode(secret)}}.dump();
    const std::string unbound = nlohmann::json{{"phone", "13900000000"}, {"code", "123456"}}.dump();
    const std::string wrongKey = "Bearer login-server-key-0123456780";
    struct Row {
        const char* name;
        std::vector<std::string_view> authorization;
    };
    const Row rows[] = {
        {"NoHeader", {}},
        {"WrongKey", {wrongKey}},
        {"KeyWithoutScheme", {kVerifyKey}},
        {"OtherScheme", {std::string_view("Basic login-server-key-0123456789")}},
        {"TwoHeaders", {kBearer, kBearer}},
        {"EmptyKey", {std::string_view("Bearer ")}},
    };
    for (const auto& row : rows) {
        // A bound phone, an unbound one and a wrong code answer alike to such a caller.
        const Reply right = core_->verify(row.authorization, body);
        const Reply notBound = core_->verify(row.authorization, unbound);
        EXPECT_EQ(right.status, 401) << row.name;
        EXPECT_EQ(error(right), "unauthorized") << row.name;
        EXPECT_EQ(right.body, notBound.body) << row.name;
        EXPECT_EQ(right.status, notBound.status) << row.name;
    }
    // Nobody's guesses without a key counted: the right code still logs in.
    for (int i = 0; i < 20; ++i) {
        core_->verify({}, nlohmann::json{{"phone", kPhone}, {"code", "000000"}}.dump());
    }
    EXPECT_EQ(core_->verify({kBearer}, body).status, 200);
    EXPECT_EQ(core_->verify({kBearer}, unbound).status, 404) << "a login server learns it";

    ServerCore closed(config_, settings_, *store_, gateway_, clock_);
    EXPECT_EQ(closed.verify({kBearer}, body).status, 401) << "no keys: nobody may verify";
}

TEST(VerifyKeysTest, FileMustBeTheOwnersOnly) {
    test::TempDir dir;
    const auto path = dir / "verify_keys";
    dir.write("verify_keys", "# login servers\nfirst-key-0123456789\n\nsecond-key-0123456789\r\n");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    const auto wide = VerifyKeys::load(path);
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.code(), Errc::PermissionDenied) << wide.error();
    EXPECT_NE(wide.error().find("0600"), std::string::npos) << wide.error();
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    const auto keys = VerifyKeys::load(path);
    ASSERT_TRUE(keys) << keys.error();
    EXPECT_TRUE(keys->accepts({"Bearer first-key-0123456789"}));
    EXPECT_TRUE(keys->accepts({"Bearer second-key-0123456789"}));
    EXPECT_FALSE(keys->accepts({"Bearer first-key-012345678"}));
    EXPECT_FALSE(keys->accepts({"Bearer # login servers"}));
    ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
    EXPECT_TRUE(VerifyKeys::load(path)) << "stricter is fine";
    for (const char* bad : {"", "# only a comment\n", "short\n", "a key with blanks inside it\n"}) {
        dir.write("bad", bad);
        ASSERT_EQ(::chmod((dir / "bad").c_str(), 0600), 0);
        EXPECT_FALSE(VerifyKeys::load(dir / "bad")) << bad;
    }
    EXPECT_FALSE(VerifyKeys::load(dir / "missing"));
}

TEST_F(ServerCoreTest, ARebindingWaitsOutItsHoldWhileTheOldTokenWorks) {
    makeCore("sqlite:" + (dir_ / "held.db").string(),
             {{"rebind_hold_s", "3600"}, {"lockout_failures", "1"}});
    aRebindingWaitsOutItsHoldWhileTheOldTokenWorks();
}

// A store whose every call fails, as a database that went away.
class DeadStore final : public Store {
public:
    const char* backend() const override { return "dead"; }
    Status updatePhone(const std::string&, const std::string&, std::int64_t,
                       const std::function<bool(PhoneTxn&)>&) override {
        return Status::failure(Errc::Database, "database down");
    }
    Result<bool> rememberSignature(const std::string&, std::int64_t, std::int64_t,
                                   const MonotonicTime&) override {
        return Result<bool>::failure(Errc::Database, "database down");
    }
    Result<StepsAhead> stepsAhead(std::int64_t) override {
        return Result<StepsAhead>::failure(Errc::Database, "database down");
    }
    Result<std::size_t> resetSteps(const std::string&, std::int64_t, std::int64_t,
                                   const ServerEvent&) override {
        return Result<std::size_t>::failure(Errc::Database, "database down");
    }
    Result<std::optional<VerifyState>> verifyState(const std::string&,
                                                   const std::string&) override {
        return Result<std::optional<VerifyState>>::failure(Errc::Database, "database down");
    }
    Result<bool> acceptStep(const std::string&, const std::string&, std::int64_t, std::int64_t,
                            const ServerEvent&) override {
        return Result<bool>::failure(Errc::Database, "database down");
    }
    Result<VerifyFailure> countVerifyFailure(const std::string&, std::int64_t, const LockoutPolicy&,
                                             const ServerEvent&) override {
        return Result<VerifyFailure>::failure(Errc::Database, "database down");
    }
    Result<std::optional<BoundActivation>> boundActivation(const std::string&) override {
        return Result<std::optional<BoundActivation>>::failure(Errc::Database, "database down");
    }
    Result<bool> unlock(const std::string&, const ServerEvent&) override {
        return Result<bool>::failure(Errc::Database, "database down");
    }
    Result<std::vector<Binding>> unbind(const std::string&, const ServerEvent&) override {
        return Result<std::vector<Binding>>::failure(Errc::Database, "database down");
    }
    Status readEvents(std::int64_t, const std::string&,
                      const std::function<void(const ServerEvent&)>&) override {
        return Status::failure(Errc::Database, "database down");
    }
    Result<std::size_t> pruneEvents(std::int64_t, std::size_t) override {
        return Result<std::size_t>::failure(Errc::Database, "database down");
    }
    Status prunePhones(std::int64_t, std::int64_t) override {
        return Status::failure(Errc::Database, "database down");
    }
    Result<bool> replaceSecret(const std::string&, const std::string&,
                               const std::string&) override {
        return Result<bool>::failure(Errc::Database, "database down");
    }
    Result<std::vector<Binding>> bindings() override {
        return Result<std::vector<Binding>>::failure(Errc::Database, "database down");
    }
    Result<std::optional<VerifyState>> verifyUserState(const std::string&) override {
        return Result<std::optional<VerifyState>>::failure(Errc::Database, "database down");
    }
    Result<std::size_t> putAccounts(const std::vector<Account>&, const ServerEvent&) override {
        return Result<std::size_t>::failure(Errc::Database, "database down");
    }
    Result<bool> removeAccount(const std::string&, const ServerEvent&) override {
        return Result<bool>::failure(Errc::Database, "database down");
    }
    Result<std::vector<Account>> accounts() override {
        return Result<std::vector<Account>>::failure(Errc::Database, "database down");
    }
    Result<std::size_t> rekeyPhones(
        const std::function<std::string(const std::string&)>&) override {
        return Result<std::size_t>::failure(Errc::Database, "database down");
    }
    Result<std::vector<std::pair<std::string, std::string>>> pendingCodes() override {
        return Result<std::vector<std::pair<std::string, std::string>>>::failure(Errc::Database,
                                                                                 "database down");
    }
    Result<bool> replaceCode(const std::string&, const std::string&, const std::string&) override {
        return Result<bool>::failure(Errc::Database, "database down");
    }
    Result<std::int64_t> rebindHold(const std::string&) override {
        return Result<std::int64_t>::failure(Errc::Database, "database down");
    }
    Status holdRebind(const std::string&, std::int64_t, std::int64_t) override {
        return Status::failure(Errc::Database, "database down");
    }
    Status writeHealth() override { return Status::failure(Errc::Database, "database down"); }
    Result<std::vector<QueuedEvent>> dueEvents(std::int64_t, std::size_t) override {
        return Result<std::vector<QueuedEvent>>::failure(Errc::Database, "database down");
    }
    Result<bool> claimEvent(const QueuedEvent&, std::int64_t) override {
        return Result<bool>::failure(Errc::Database, "database down");
    }
    Status dropEvent(const std::string&) override {
        return Status::failure(Errc::Database, "database down");
    }
};

TEST_F(ServerCoreTest, AReadErrorIsUnavailableNeverNotBound) {
    DeadStore dead;
    ServerCore core(config_, settings_, dead, gateway_, clock_);
    core.acceptVerifyKeys(VerifyKeys({kVerifyKey}));
    const Reply verified =
        core.verify({kBearer}, nlohmann::json{{"phone", kPhone}, {"code", "123456"}}.dump());
    EXPECT_EQ(verified.status, 503);
    EXPECT_EQ(error(verified), "storage unavailable");
    EXPECT_EQ(put(core, "/v2/Activation/" + pathForm(kPhone, settings_), clock_.now()).reply.status,
              503);
    EXPECT_EQ(core.healthz().status, 503);
    EXPECT_EQ(core_->healthz().status, 200);
    const std::string metrics = core.metrics().body;
    EXPECT_NE(metrics.find("zelserver_database_errors_total 3\n"), std::string::npos) << metrics;
}

// The attack: with the disk full every write answered 503 while /healthz said 200. Now a failed
// write makes the health check 503 until a write succeeds, and the check itself tries one, so a
// service the balancer took out of its rotation comes back once the disk has room again.
TEST_F(ServerCoreTest, HealthIsUnavailableAfterAFailedWriteUntilAWriteSucceeds) {
    EXPECT_EQ(core_->healthz().status, 200);
    const std::string secret = bind();
    {
        const test::FileSizeLimit full(0);  // every write to a file fails, as on a full disk
        EXPECT_EQ(sendCode("13900000001").status, 503);
        const Reply health = core_->healthz();
        EXPECT_EQ(health.status, 503);
        EXPECT_EQ(nlohmann::json::parse(health.body).value("reason", ""), "the last write failed")
            << health.body;
        EXPECT_EQ(core_->healthz().status, 503) << "the check's own write fails too";
    }
    EXPECT_EQ(core_->healthz().status, 200) << "the check's write succeeds once there is room";
    EXPECT_EQ(sendCode("13900000001").status, 202);
    clock_.advance(60);
    EXPECT_EQ(verify(kPhone, currentCode(secret)).status, 200);
}

// The attack: with the SQLite file removed (or replaced) while serving, 50 more bindings were
// acknowledged into a file no restart would find, and /healthz said 200. Now, once the database's
// or its WAL's path no longer names the file opened, every write is refused and the health check
// says why, whether or not a write came first.
TEST_F(ServerCoreTest, NoWriteIsAcknowledgedOnceTheDatabaseFileIsGone) {
    const std::vector<std::pair<const char*, std::function<void(const std::filesystem::path&)>>>
        cases = {
            {"database removed", [](const auto& db) { std::filesystem::remove(db); }},
            {"database replaced",
             [](const auto& db) {
                 std::filesystem::copy_file(db, db.string() + ".new");
                 std::filesystem::rename(db.string() + ".new", db);
             }},
            {"WAL removed", [](const auto& db) { std::filesystem::remove(db.string() + "-wal"); }},
            {"database renamed away",
             [](const auto& db) { std::filesystem::rename(db, db.string() + ".moved"); }},
        };
    int n = 0;
    for (const auto& [name, lose] : cases) {
        const auto db = dir_ / ("lost-" + std::to_string(++n) + ".db");
        makeCore("sqlite:" + db.string(), {});
        const std::string secret = bind();
        const std::string waiting = "13900000002";
        ASSERT_EQ(sendCode(waiting).status, 202) << name;
        const std::string code = lastCode();
        EXPECT_EQ(core_->healthz().status, 200) << name;
        lose(db);
        const Reply health = core_->healthz();
        EXPECT_EQ(health.status, 503) << name;
        EXPECT_EQ(nlohmann::json::parse(health.body).value("reason", ""),
                  "the database file was removed or replaced")
            << name << ": " << health.body;
        EXPECT_EQ(activate(waiting, activationCode(waiting, code)).status, 503)
            << name << ": a binding acknowledged into a lost file";
        EXPECT_EQ(sendCode("13900000003").status, 503) << name;
        clock_.advance(60);
        EXPECT_EQ(verify(kPhone, currentCode(secret)).status, 503) << name;
        EXPECT_EQ(core_->healthz().status, 503) << name << ": for good";
    }
}

TEST_F(ServerCoreTest, MetricsCountSmsAndLockouts) {
    makeCore("sqlite:" + (dir_ / "metrics.db").string(), {{"lockout_failures", "2"}});
    ASSERT_EQ(sendCode(kPhone).status, 202);
    const std::string wrong = activationCode(kPhone, lastCode()) == "000000" ? "000001" : "000000";
    clock_.advance(1);
    activate(kPhone, wrong);
    clock_.advance(1);
    activate(kPhone, wrong);
    const Reply reply = core_->metrics();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.contentType, "text/plain; version=0.0.4; charset=utf-8");
    for (const char* line : {"zelserver_sms_sent_total 1\n", "zelserver_lockouts_total 1\n",
                             "zelserver_database_errors_total 0\n",
                             "# TYPE zelserver_request_duration_seconds histogram\n"}) {
        EXPECT_NE(reply.body.find(line), std::string::npos) << line << reply.body;
    }
}

TEST_F(ServerCoreTest, GatewayFailureIsReported) {
    gateway_.fail = true;
    EXPECT_EQ(sendCode(kPhone).status, 502);
}

TEST_F(ServerCoreTest, LogsNameThePhoneMaskedAndNeverACode) {
    test::LogCapture log;
    ASSERT_EQ(sendCode(kPhone).status, 202);
    const std::string secret = lastCode();
    const std::string code = activationCode(kPhone, secret);
    clock_.advance(1);
    activate(kPhone, code == "000000" ? "000001" : "000000");
    ASSERT_EQ(activate(kPhone, code).status, 200);
    clock_.advance(60);
    verify(kPhone, "999999");
    verify(kPhone, currentCode(secret));
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(log.contains("138****5678"));
    for (const auto& line : lines) {
        EXPECT_EQ(line.find(kPhone), std::string::npos) << line;
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
        EXPECT_EQ(line.find(code), std::string::npos) << line;
        EXPECT_EQ(line.find(pathForm(kPhone, settings_)), std::string::npos) << line;
    }
}

TEST_F(ServerCoreTest, LookupAnswersLikeAStore) {
    makeCore("sqlite:" + (dir_ / "lookup.db").string(), {{"store_version", "2.5"}});
    const auto known = nlohmann::json::parse(core_->lookup("/lookup?id=" + settings_.storeId).body);
    EXPECT_EQ(known["resultCount"], 1);
    EXPECT_EQ(known["results"][0]["version"], "2.5");
    EXPECT_EQ(known["results"][0]["trackId"], std::stoll(settings_.storeId));
    for (const char* target : {"/lookup?id=42", "/lookup", "/lookup?id="}) {
        const auto other = nlohmann::json::parse(core_->lookup(target).body);
        EXPECT_EQ(other["resultCount"], 0) << target;
        EXPECT_TRUE(other["results"].empty()) << target;
    }
}

TEST_F(ServerCoreTest, HelpPageIsUtf8HtmlWithChineseAndEnglish) {
    ASSERT_TRUE(core_->loadHelpPage());
    const Reply reply = core_->help();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.contentType, "text/html; charset=utf-8");
    EXPECT_NE(reply.body.find("<meta charset=\"utf-8\">"), std::string::npos);
    for (const char* text : {"绑定手机号码", "校准", "更换手机号码", "Binding your phone number",
                             "Calibrating the clock", "Replacing the phone number"}) {
        EXPECT_NE(reply.body.find(text), std::string::npos) << text;
    }
}

TEST_F(ServerCoreTest, MissingHelpPageIsNotFound) {
    makeCore("sqlite:" + (dir_ / "help.db").string(),
             {{"help_page", (dir_ / "none.html").string()}});
    EXPECT_FALSE(core_->loadHelpPage());
    EXPECT_EQ(core_->help().status, 404);
}

// The verification on the shared backend: a private PostgreSQL cluster, one database per test.
class ServerCorePostgresTest : public ServerCoreTest {
protected:
    void SetUp() override {}

    // False (the test skipped) when PostgreSQL is not installed.
    bool usePostgres(std::map<std::string, std::string> keys = {}) {
        if (!cluster().installed()) {
            return false;
        }
        EXPECT_TRUE(cluster().running()) << cluster().error();
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        database_ = "zel_" + name;
        url_ = cluster().createDatabase(database_);
        makeCore(url_, std::move(keys));
        return store_ != nullptr;
    }

    // Ends every connection of the service's pool, as a restart of the database would.
    void dropConnections() {
        ASSERT_TRUE(
            cluster().sql(database_,
                          "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE "
                          "datname = current_database() AND pid <> pg_backend_pid()"));
    }

    static test::PostgresCluster& cluster() {
        static test::PostgresCluster running;
        return running;
    }

    std::string database_;
    std::string url_;
};

#define ZEL_REQUIRE_POSTGRES(...)                      \
    if (!usePostgres(__VA_ARGS__)) {                   \
        GTEST_SKIP() << "PostgreSQL is not installed"; \
    }

TEST_F(ServerCorePostgresTest, ParallelDuplicatesOfTheRightCodeNeitherFailNorLock) {
    ZEL_REQUIRE_POSTGRES({{"lockout_failures", "3"}});
    ASSERT_EQ(store_->execution(), Store::Execution::Async);
    const std::string secret = bind();
    clock_.advance(120);
    const std::string code = currentCode(secret);
    const std::vector<int> statuses = verifyAtOnce(code, 50);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 49);
    EXPECT_EQ(verify(kPhone, currentCode(secret, 1)).status, 200) << "not locked";
    // Every one of them decided on the binding the process keeps (its own binding put it there).
    EXPECT_EQ(cacheCount(*core_, "hit"), verifyCalls_.load());
    EXPECT_EQ(cacheCount(*core_, "changed"), 0u);
}

TEST_F(ServerCorePostgresTest, EachStepOnceAndWrongCodesLockForAGrowingTime) {
    ZEL_REQUIRE_POSTGRES();
    const std::string secret = bind();
    clock_.advance(180);
    EXPECT_EQ(verify(kPhone, currentCode(secret)).status, 200);
    EXPECT_EQ(error(verify(kPhone, currentCode(secret))), "code already used");
    EXPECT_EQ(error(verify(kPhone, currentCode(secret, -1))), "code already used");
    const std::string wrong = currentCode(secret, 5);
    for (const std::int64_t lockedFor : {60, 120}) {
        for (int i = 1; i <= 10; ++i) {
            EXPECT_EQ(error(verify(kPhone, wrong)), "wrong code") << lockedFor << " " << i;
        }
        const Reply locked = verify(kPhone, currentCode(secret, 1));
        EXPECT_EQ(locked.status, 423);
        EXPECT_EQ(locked.retryAfterS, lockedFor);
        clock_.advance(static_cast<double>(lockedFor));
    }
    EXPECT_EQ(verify(kPhone, currentCode(secret)).status, 200) << "the lock ended";
    EXPECT_EQ(cacheCount(*core_, "hit"), verifyCalls_.load())
        << "each on the binding kept in memory";
}

TEST_F(ServerCorePostgresTest, NetworksShareOneCapAndTheServiceHasItsOwn) {
    ZEL_REQUIRE_POSTGRES(kNetworkCaps);
    networksShareOneCapAndTheServiceHasItsOwn();
}

TEST_F(ServerCorePostgresTest, TheTrailIsReadAPageAtATimeInTheOrderWritten) {
    ZEL_REQUIRE_POSTGRES();
    // 25,001 events, two pages and a half, of two keys, their times falling as their ids rise.
    ASSERT_TRUE(cluster().sql(
        database_,
        "INSERT INTO audit (at, event, phone, phone_key, client, key_id, user_name, device, "
        "platform, model, version) SELECT 100000 - i, 'code-sent', 'p', CASE WHEN i % 2 = 0 THEN "
        "'even' ELSE 'odd' END, '', '', '', '', '', '', '' FROM generate_series(0, 25000) i"));
    const auto times = [&](std::int64_t since, const std::string& key) {
        std::vector<std::int64_t> out;
        const Status read = store_->readEvents(since, key, [&](const ServerEvent& e) {
            EXPECT_EQ(e.key.empty() ? "" : e.key, key.empty() ? e.key : key);
            out.push_back(e.time);
        });
        EXPECT_TRUE(read) << read.error();
        return out;
    };
    const auto all = times(0, "");
    ASSERT_EQ(all.size(), 25001u);
    EXPECT_TRUE(std::is_sorted(all.rbegin(), all.rend())) << "ids rise, times fall";
    EXPECT_EQ(all.front(), 100000);
    EXPECT_EQ(all.back(), 75000);
    EXPECT_EQ(times(0, "even").size(), 12501u);
    EXPECT_EQ(times(80000, "odd").size(), 10000u);
    EXPECT_EQ(times(0, "none").size(), 0u);
}

TEST_F(ServerCorePostgresTest, ALockByVerificationsIsQueuedForTheRelyingParties) {
    ZEL_REQUIRE_POSTGRES({{"lockout_failures", "3"}});
    aLockByVerificationsIsQueuedForTheRelyingParties();
}

TEST_F(ServerCorePostgresTest, EveryStepOfABindingsLifeIsInTheTrail) {
    ZEL_REQUIRE_POSTGRES({{"lockout_failures", "3"}});
    everyStepOfABindingsLifeIsInTheTrail();
}

TEST_F(ServerCorePostgresTest, EveryNameOfABindingSharesItsStepsAndLockout) {
    ZEL_REQUIRE_POSTGRES();
    everyNameOfABindingSharesItsStepsAndLockout();
}

TEST_F(ServerCorePostgresTest, AStrangersWrongActivationsNeverLockTheOwnersLogins) {
    ZEL_REQUIRE_POSTGRES();
    aStrangersWrongActivationsNeverLockTheOwnersLogins();
}

TEST_F(ServerCorePostgresTest, ABurstOfWrongCodesIsAnsweredAsWrongOnlyUpToTheLockout) {
    ZEL_REQUIRE_POSTGRES();
    // Four stores on one database, each with its own connections: four processes' worth, each
    // holding the binding in memory (the others loaded it as at their start).
    const std::vector<ServerCore*> cores = coresOnOneDatabase(url_, 4);
    aBurstOfWrongCodesIsAnsweredAsWrongOnlyUpToTheLockout(cores, [&] {
        for (const auto& store : moreStores_) {
            EXPECT_EQ(warm(*store), 1u);
        }
    });
    std::uint64_t hits = 0;
    std::uint64_t changed = 0;
    for (ServerCore* core : cores) {
        hits += cacheCount(*core, "hit");
        changed += cacheCount(*core, "changed");
    }
    // The burst and the two codes after it: all but those that met a lock another process
    // brought on after their statement's read (at most one for each other process) decided on
    // the kept binding; those few went back to the read, which answered them 423.
    EXPECT_EQ(hits + changed, 102u);
    EXPECT_LE(changed, cores.size() - 1);
}

// The attack on a cache of bindings: another process changes the binding (rebinds it with a new
// secret, unbinds it, binds another spelling of the number) and this process, still holding the
// old one, accepts its codes, counts a failure against a code that is right for the new binding,
// or shadows the spelling a read would now choose. Each answer here is the one the read gives.
TEST_F(ServerCorePostgresTest, ABindingKeptInMemoryNeverOutlivesAChangeInAnotherProcess) {
    ZEL_REQUIRE_POSTGRES();
    ServerCore& a = *core_;
    ServerCore& b = *coresOnOneDatabase(url_, 2).back();
    const std::string key = canonicalPhone(kPhone, config_.defaultCountryCode);
    const auto failures = [&] {
        int n = 0;
        EXPECT_TRUE(store_->readEvents(
            0, key, [&](const ServerEvent& e) { n += e.kind == EventKind::VerifyFailed; }));
        return n;
    };
    const std::string first = bind();
    ASSERT_TRUE(store_->cachedBinding(key)) << "a process keeps its own binding";
    clock_.advance(120);
    EXPECT_EQ(verify(kPhone, codeOf(kPhone, first)).status, 200);
    EXPECT_EQ(cacheCount(a, "hit"), 1u);

    // B rebinds: a code right for B's binding is wrong for A's old secret, and is not counted.
    clock_.advance(60);
    const std::string second = bindThrough(b, kPhone);
    clock_.advance(60);
    EXPECT_EQ(verify(kPhone, codeOf(kPhone, second)).status, 200);
    EXPECT_EQ(failures(), 0) << "nothing counted against the new binding";
    EXPECT_EQ(cacheCount(a, "changed"), 1u);

    // B rebinds again: the previous secret's code, right for what A holds, is refused and
    // counted once, as the read counts it; its step is not taken from the new binding.
    clock_.advance(60);
    const std::string third = bindThrough(b, kPhone);
    clock_.advance(60);
    EXPECT_EQ(error(verify(kPhone, codeOf(kPhone, second))), "wrong code");
    EXPECT_EQ(failures(), 1);
    EXPECT_EQ(verify(kPhone, codeOf(kPhone, third)).status, 200) << "the new binding's code";
    EXPECT_EQ(cacheCount(a, "changed"), 2u);

    // B unbinds: A answers as for a phone never bound, and forgets it.
    ASSERT_TRUE(moreStores_.back()->unbind(key, {}));
    clock_.advance(60);
    const Reply gone = verify(kPhone, codeOf(kPhone, third));
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(error(gone), "phone not bound");
    EXPECT_FALSE(store_->cachedBinding(key));

    // A binds kPhone again, then B binds another spelling of it later. A text bound by neither
    // reads the latest binding, B's: A's own binding's code does not log in with that text.
    clock_.advance(60);
    const std::string mine = bind();
    clock_.advance(60);
    const std::string spelling = "0086 138 1234 5678";
    const std::string theirs = bindThrough(b, spelling);
    clock_.advance(60);
    const std::string third_text = "+86 138-1234-5678";
    EXPECT_EQ(error(verify(third_text, codeOf(kPhone, mine))), "wrong code");
    EXPECT_EQ(verify(third_text, codeOf(spelling, theirs)).status, 200);
    EXPECT_EQ(verify(kPhone, codeOf(kPhone, mine)).status, 200) << "its exact text: A's own";
    EXPECT_EQ(failures(), 2);
}

// The start's load: one read of every binding into the cache while the service answers; a
// process started over existing bindings decides their first verification in one statement.
TEST_F(ServerCorePostgresTest, AStartLoadsTheStoredBindingsUpToTheBound) {
    ZEL_REQUIRE_POSTGRES();
    const std::string secret = bind();
    ASSERT_TRUE(cluster().sql(
        database_,
        "INSERT INTO bindings (phone, secret, device, platform, model, version, bound_at, "
        "phone_key) SELECT n::text, 'x', '', '', '', '', 0, n::text "
        "FROM generate_series(19000000001, 19000000030) AS n"));
    const std::string key = canonicalPhone(kPhone, config_.defaultCountryCode);
    struct Row {
        const char* name;
        std::size_t entries;
        std::size_t held;
    };
    for (const Row& row : {Row{"all", 1000, 31}, Row{"bounded", 8, 8}, Row{"none", 0, 0}}) {
        auto started = openStore(url_, 2, false, config_.databaseTimeoutMs,
                                 StoreTuning{.bindingCacheEntries = row.entries});
        ASSERT_TRUE(started) << started.error();
        EXPECT_EQ(warm(*started.value()), row.held) << row.name;
        if (row.entries < 31) {
            continue;
        }
        const auto kept = started.value()->cachedBinding(key);
        ASSERT_TRUE(kept) << row.name;
        EXPECT_EQ(kept->phone, kPhone);
        EXPECT_EQ(kept->secret, secret);
        ServerCore core(config_, settings_, *started.value(), gateway_, clock_);
        core.acceptVerifyKeys(VerifyKeys({kVerifyKey}));
        clock_.advance(120);
        EXPECT_EQ(
            core.verify({kBearer},
                        nlohmann::json{{"phone", kPhone}, {"code", currentCode(secret)}}.dump())
                .status,
            200);
        EXPECT_EQ(cacheCount(core, "hit"), 1u);
    }
}

TEST_F(ServerCorePostgresTest, VerificationLocksGrowAsThePolicySays) {
    ZEL_REQUIRE_POSTGRES();
    verificationLocksGrowAsThePolicySays();
}

TEST_F(ServerCorePostgresTest, ARebindingWaitsOutItsHoldWhileTheOldTokenWorks) {
    ZEL_REQUIRE_POSTGRES({{"rebind_hold_s", "3600"}, {"lockout_failures", "1"}});
    aRebindingWaitsOutItsHoldWhileTheOldTokenWorks();
}

// A database that stops taking writes (a primary turned read-only, a standby after a failover):
// the health check is 503 while writes fail, and 200 again once one succeeds.
TEST_F(ServerCorePostgresTest, HealthIsUnavailableWhileTheDatabaseRefusesWrites) {
    ZEL_REQUIRE_POSTGRES();
    EXPECT_EQ(core_->healthz().status, 200);
    const auto readOnly = [&](bool on) {
        ASSERT_TRUE(cluster().sql(
            "postgres", "ALTER DATABASE " + database_ +
                            " SET default_transaction_read_only = " + (on ? "on" : "off")));
        dropConnections();  // the setting holds for new sessions
    };
    readOnly(true);
    EXPECT_EQ(sendCode(kPhone).status, 503);
    EXPECT_EQ(core_->healthz().status, 503);
    EXPECT_EQ(core_->healthz().status, 503) << "the check's own write is refused too";
    readOnly(false);
    EXPECT_EQ(core_->healthz().status, 200);
    EXPECT_EQ(sendCode(kPhone).status, 202);
}

// A store that ends the database's connections just before one of its calls: the database
// restarting in the middle of a verification. It names the calls made on it in `calls`.
class BreakingStore final : public Store {
public:
    enum class Before { Nothing, Read, Write };
    BreakingStore(Store& store, std::function<void()> breakIt)
        : store_(store), break_(std::move(breakIt)) {}
    Before breakBeforeCall = Before::Nothing;
    std::vector<std::string> calls;

    const char* backend() const override { return store_.backend(); }
    Status updatePhone(const std::string& phone, const std::string& client, std::int64_t day,
                       const std::function<bool(PhoneTxn&)>& change) override {
        calls.push_back("updatePhone");
        return store_.updatePhone(phone, client, day, change);
    }
    Result<bool> rememberSignature(const std::string& sign, std::int64_t expires, std::int64_t now,
                                   const MonotonicTime& mono) override {
        calls.push_back("rememberSignature");
        return store_.rememberSignature(sign, expires, now, mono);
    }
    Result<StepsAhead> stepsAhead(std::int64_t after) override {
        calls.push_back("stepsAhead");
        return store_.stepsAhead(after);
    }
    Result<std::size_t> resetSteps(const std::string& key, std::int64_t after, std::int64_t to,
                                   const ServerEvent& reset) override {
        calls.push_back("resetSteps");
        return store_.resetSteps(key, after, to, reset);
    }
    Result<std::optional<VerifyState>> verifyState(const std::string& phone,
                                                   const std::string& key) override {
        calls.push_back("verifyState");
        breakBefore(Before::Read);
        return store_.verifyState(phone, key);
    }
    Result<bool> acceptStep(const std::string& phone, const std::string& key, std::int64_t step,
                            std::int64_t now, const ServerEvent& accepted) override {
        calls.push_back("acceptStep");
        breakBefore(Before::Write);
        return store_.acceptStep(phone, key, step, now, accepted);
    }
    Result<bool> unlock(const std::string& key, const ServerEvent& unlocked) override {
        calls.push_back("unlock");
        return store_.unlock(key, unlocked);
    }
    Result<std::vector<Binding>> unbind(const std::string& key,
                                        const ServerEvent& unbound) override {
        calls.push_back("unbind");
        return store_.unbind(key, unbound);
    }
    Status readEvents(std::int64_t since, const std::string& key,
                      const std::function<void(const ServerEvent&)>& row) override {
        calls.push_back("readEvents");
        return store_.readEvents(since, key, row);
    }
    Result<std::size_t> pruneEvents(std::int64_t before, std::size_t limit) override {
        calls.push_back("pruneEvents");
        return store_.pruneEvents(before, limit);
    }
    Result<VerifyFailure> countVerifyFailure(const std::string& key, std::int64_t now,
                                             const LockoutPolicy& policy,
                                             const ServerEvent& failed) override {
        calls.push_back("countVerifyFailure");
        breakBefore(Before::Write);
        return store_.countVerifyFailure(key, now, policy, failed);
    }
    Result<std::optional<BoundActivation>> boundActivation(const std::string& phone) override {
        calls.push_back("boundActivation");
        return store_.boundActivation(phone);
    }
    Status prunePhones(std::int64_t before, std::int64_t now) override {
        calls.push_back("prunePhones");
        return store_.prunePhones(before, now);
    }
    Result<bool> replaceSecret(const std::string& phone, const std::string& from,
                               const std::string& to) override {
        calls.push_back("replaceSecret");
        return store_.replaceSecret(phone, from, to);
    }
    Result<std::vector<Binding>> bindings() override {
        calls.push_back("bindings");
        return store_.bindings();
    }
    Result<std::optional<VerifyState>> verifyUserState(const std::string& user) override {
        calls.push_back("verifyUserState");
        breakBefore(Before::Read);
        return store_.verifyUserState(user);
    }
    Result<std::size_t> putAccounts(const std::vector<Account>& accounts,
                                    const ServerEvent& added) override {
        calls.push_back("putAccounts");
        return store_.putAccounts(accounts, added);
    }
    Result<bool> removeAccount(const std::string& user, const ServerEvent& removed) override {
        calls.push_back("removeAccount");
        return store_.removeAccount(user, removed);
    }
    Result<std::vector<Account>> accounts() override {
        calls.push_back("accounts");
        return store_.accounts();
    }
    Result<std::size_t> rekeyPhones(
        const std::function<std::string(const std::string&)>& keyOf) override {
        calls.push_back("rekeyPhones");
        return store_.rekeyPhones(keyOf);
    }
    Result<std::vector<std::pair<std::string, std::string>>> pendingCodes() override {
        return store_.pendingCodes();
    }
    Result<bool> replaceCode(const std::string& key, const std::string& from,
                             const std::string& to) override {
        return store_.replaceCode(key, from, to);
    }
    Result<std::int64_t> rebindHold(const std::string& key) override {
        calls.push_back("rebindHold");
        return store_.rebindHold(key);
    }
    Status holdRebind(const std::string& key, std::int64_t until, std::int64_t now) override {
        calls.push_back("holdRebind");
        return store_.holdRebind(key, until, now);
    }
    Status writeHealth() override { return store_.writeHealth(); }
    Result<std::vector<QueuedEvent>> dueEvents(std::int64_t now, std::size_t limit) override {
        return store_.dueEvents(now, limit);
    }
    Result<bool> claimEvent(const QueuedEvent& event, std::int64_t nextAt) override {
        return store_.claimEvent(event, nextAt);
    }
    Status dropEvent(const std::string& id) override { return store_.dropEvent(id); }

private:
    void breakBefore(Before point) {
        if (breakBeforeCall == point) {
            breakBeforeCall = Before::Nothing;
            break_();
        }
    }
    Store& store_;
    std::function<void()> break_;
};

// Wrong codes sent in parallel lock the phone between a verification's read and its write: a
// right code must then get the answer a wrong one gets (423), not "code already used", or a
// burst of guesses would show which of them was right; a wrong one is not counted or answered
// as wrong past the lockout.
TEST_F(ServerCoreTest, ALockBetweenTheReadAndTheWriteAnswersEveryCodeAlike) {
    const std::string secret = bind();
    const std::string key = canonicalPhone(kPhone, config_.defaultCountryCode);
    BreakingStore breaking(*store_, [&] {
        const auto now = static_cast<std::int64_t>(clock_.now());
        ASSERT_TRUE(store_->countVerifyFailure(key, now, LockoutPolicy{1, 60, 60}, {}));
    });
    ServerCore core(config_, settings_, breaking, gateway_, clock_);
    core.acceptVerifyKeys(VerifyKeys({kVerifyKey}));
    for (const bool right : {true, false}) {
        clock_.advance(120);  // past the lock before
        const std::string code = currentCode(secret, right ? 0 : 5);
        breaking.breakBeforeCall = BreakingStore::Before::Write;
        const Reply reply =
            core.verify({kBearer}, nlohmann::json{{"phone", kPhone}, {"code", code}}.dump());
        EXPECT_EQ(reply.status, 423) << (right ? "right" : "wrong") << ": " << reply.body;
        EXPECT_EQ(error(reply), "phone locked");
        EXPECT_EQ(reply.retryAfterS, 60);
    }
}

// The attack: a bound phone and an unbound one differed by 5.5 to 7 us on the unauthenticated
// path (the binding's secret was opened and its codes computed only when there was one): 18 of
// 20 phones were told apart from 400 probe pairs each. Each unauthenticated answer now takes
// the same path for both, the same store calls in the same order and the same answer (a decoy
// secret opened and computed for a phone not bound). bench/ActivationPathBench.cpp times it.
TEST_F(ServerCoreTest, UnauthenticatedAnswersTakeOnePathBoundOrNot) {
    SecretBox::Key key{};
    key.fill(0x5a);
    core_->sealSecretsWith(SecretBox(key));
    const std::string secret = bind();
    const std::string unbound = "13900000000";
    BreakingStore recording(*store_, [] {});
    ServerCore core(config_, settings_, recording, gateway_, clock_);
    core.sealSecretsWith(SecretBox(key));
    const auto activation = [&](const std::string& phone, const std::string& code) {
        return put(core, activationTarget(phone, code), clock_.now()).reply;
    };
    struct Row {
        const char* name;
        std::function<Reply(const std::string&)> call;
    };
    const Row rows[] = {
        {"NoLiveCode", [&](const std::string& phone) { return activation(phone, "123456"); }},
        {"CodeRequest",
         [&](const std::string& phone) {
             return put(core, "/v2/Activation/" + pathForm(phone, settings_), clock_.now()).reply;
         }},
        {"WrongActivationCode",
         [&](const std::string& phone) { return activation(phone, "123456"); }},
        {"Verify",
         [&](const std::string& phone) {
             return core.verify({}, nlohmann::json{{"phone", phone}, {"code", "123456"}}.dump());
         }},
    };
    clock_.advance(120);
    for (const Row& row : rows) {
        clock_.advance(1);
        std::vector<std::vector<std::string>> calls;
        std::vector<Reply> replies;
        for (const std::string& phone : {kPhone, unbound}) {
            recording.calls.clear();
            replies.push_back(row.call(phone));
            calls.push_back(recording.calls);
        }
        EXPECT_FALSE(calls[0].empty() && std::string(row.name) != "Verify") << row.name;
        EXPECT_EQ(calls[0], calls[1]) << row.name;
        EXPECT_EQ(replies[0].status, replies[1].status) << row.name;
        EXPECT_EQ(replies[0].body, replies[1].body) << row.name;
    }
    // With rebind_hold_s a code request reads (and writes) a hold for either phone.
    ServerConfig holding = config_;
    holding.rebindHoldS = 3600;
    ServerCore holdingCore(holding, settings_, recording, gateway_, clock_);
    clock_.advance(120);
    std::vector<std::vector<std::string>> calls;
    for (const std::string& phone : {kPhone, unbound}) {
        recording.calls.clear();
        const std::string target = "/v2/Activation/" + pathForm(phone, settings_);
        EXPECT_EQ(put(holdingCore, target, clock_.now()).reply.status, 202) << phone;
        calls.push_back(recording.calls);
    }
    EXPECT_EQ(calls[0], calls[1]) << "a code request with rebind_hold_s";
    EXPECT_EQ(verify(kPhone, currentCode(secret)).status, 200) << "the binding is whole";
}

TEST_F(ServerCorePostgresTest, ConnectionsEndedBetweenTheStepsOfAVerifyAreReplaced) {
    ZEL_REQUIRE_POSTGRES();
    const std::string secret = bind();
    BreakingStore breaking(*store_, [this] { dropConnections(); });
    ServerCore core(config_, settings_, breaking, gateway_, clock_);
    core.acceptVerifyKeys(VerifyKeys({kVerifyKey}));
    const auto verifyOn = [&](const std::string& code) {
        return core.verify({kBearer}, nlohmann::json{{"phone", kPhone}, {"code", code}}.dump());
    };
    struct Row {
        const char* name;
        BreakingStore::Before before;
    };
    const Row rows[] = {{"BeforeTheRead", BreakingStore::Before::Read},
                        {"BeforeTheStepIsRecorded", BreakingStore::Before::Write}};
    for (const auto& row : rows) {
        clock_.advance(60);
        const std::string code = currentCode(secret);
        // A read of an unbound phone first, so the connections the database then ends are ones
        // the service holds open.
        EXPECT_EQ(
            core.verify({kBearer}, nlohmann::json{{"phone", "13900000000"}, {"code", code}}.dump())
                .status,
            404)
            << row.name;
        breaking.breakBeforeCall = row.before;
        // Nothing had been sent on them: the verification goes on fresh connections.
        const Reply verified = verifyOn(code);
        EXPECT_EQ(verified.status, 200) << row.name << ": " << verified.body;
        EXPECT_EQ(verifyOn(code).status, 401) << row.name << ": the step was recorded once";
    }
}

TEST_F(ServerCorePostgresTest, AConnectionLostUnderItsStatementIsUnavailableAndLosesNothing) {
    ZEL_REQUIRE_POSTGRES();
    const std::string secret = bind();
    clock_.advance(60);
    const std::string code = currentCode(secret);
    // The step's write waits on the binding's row, which another session holds; the database
    // then ends the connection the write is on, as a crash of its backend would.
    test::PgSession holder(url_);
    ASSERT_TRUE(holder.connected()) << holder.error();
    ASSERT_TRUE(holder.exec("BEGIN")) << holder.error();
    ASSERT_TRUE(holder.exec("SELECT 1 FROM bindings FOR UPDATE")) << holder.error();
    auto lost = std::async(std::launch::async, [&] { return verify(kPhone, code); });
    test::PgSession watcher(url_);
    ASSERT_TRUE(watcher.connected()) << watcher.error();
    bool ended = false;
    while (!ended && lost.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        ASSERT_TRUE(
            watcher.exec("SELECT 1 FROM pg_stat_activity WHERE datname = current_database() "
                         "AND wait_event_type = 'Lock'"))
            << watcher.error();
        ended = watcher.rows() > 0 &&
                watcher.exec(
                    "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE "
                    "datname = current_database() AND wait_event_type = 'Lock'");
    }
    const Reply answer = lost.get();
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_EQ(error(answer), "storage unavailable");
    ASSERT_TRUE(holder.exec("ROLLBACK")) << holder.error();

    // The code was not taken, nor counted as a failure; the binding is whole.
    const Reply again = verify(kPhone, code);
    EXPECT_EQ(again.status, 200) << again.body;
    const auto bindings = store_->bindings();
    ASSERT_TRUE(bindings) << bindings.error();
    ASSERT_EQ(bindings->size(), 1u);
    EXPECT_EQ(bindings->front().phone, kPhone);
}

TEST_F(ServerCorePostgresTest, PooledConnectionsEndedWhileIdleAreReplacedNotFailed) {
    ZEL_REQUIRE_POSTGRES();
    bind();  // the pool holds the connections it used
    dropConnections();
    // Each request goes on a fresh connection instead of failing on one the database ended.
    for (const char* phone : {"13900000001", "13900000002", "13900000003"}) {
        const Reply sent = sendCode(phone);
        EXPECT_EQ(sent.status, 202) << phone << ": " << sent.body;
    }
}

TEST_F(ServerCorePostgresTest, RowsHeldByAStuckTransactionAnswerUnavailableAtTheBound) {
    ZEL_REQUIRE_POSTGRES({{"database_timeout_ms", "300"}});
    const std::string secret = bind();
    // Another session holds the phone's rows, as a transaction left open would.
    test::PgSession holder(url_);
    ASSERT_TRUE(holder.connected()) << holder.error();
    ASSERT_TRUE(holder.exec("BEGIN")) << holder.error();
    ASSERT_TRUE(holder.exec("SELECT 1 FROM phones FOR UPDATE")) << holder.error();
    ASSERT_TRUE(holder.exec("SELECT 1 FROM bindings FOR UPDATE")) << holder.error();

    clock_.advance(60);
    const std::string code = currentCode(secret);
    const Reply held = verify(kPhone, code);  // its step's write waits on the binding's lock
    EXPECT_EQ(held.status, 503) << held.body;
    EXPECT_EQ(error(held), "storage unavailable");
    const Reply send = sendCode(kPhone);  // waits on the phone's row
    EXPECT_EQ(send.status, 503) << send.body;

    // Nothing was taken: once the rows are free the same code is accepted.
    ASSERT_TRUE(holder.exec("ROLLBACK")) << holder.error();
    const Reply again = verify(kPhone, code);
    EXPECT_EQ(again.status, 200) << again.body;
}

}  // namespace
}  // namespace zel::server
