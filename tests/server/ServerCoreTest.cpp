// The service's endpoints end to end below HTTP: a real SQLite store in a temporary folder (and
// the verification's guarantees also on a private PostgreSQL cluster), a fake clock, a gateway
// that keeps what it was given.
#include "server/ServerCore.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>

#include <thread>

#include "platform/Crypto.h"
#include "server/Accounts.h"
#include "server/PhoneText.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PgSession.h"
#include "tests/support/PostgresCluster.h"
#include "tests/support/TempDir.h"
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
        sent.push_back(message);
        return Status::success();
    }
    std::vector<SmsMessage> sent;
    bool fail = false;
};

// The phone's path form as the client makes it.
std::string pathForm(const std::string& phone, const Settings& settings) {
    const auto cipher =
        crypto::aes256CbcEncrypt(crypto::bytesOf(settings.phoneCipherKey),
                                 crypto::bytesOf(settings.phoneCipherIv), crypto::bytesOf(phone));
    std::string text = crypto::base64Encode(*cipher);
    std::replace(text.begin(), text.end(), '+', '$');
    std::replace(text.begin(), text.end(), '/', '-');
    return text;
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
        auto store = openStore(databaseUrl, 2, false, config_.databaseTimeoutMs);
        ASSERT_TRUE(store) << store.error();
        store_ = std::move(store.value());
        core_ = std::make_unique<ServerCore>(config_, settings_, *store_, gateway_, clock_);
        core_->acceptVerifyKeys(VerifyKeys({kVerifyKey}));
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
        ASSERT_TRUE(store_->putAccounts({account.value()}, {})) << user;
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

    // With rebind_hold_s, a code request for a bound phone holds its re-binding: the old token
    // keeps working, every activation (right or wrong, counted for nothing) is refused with the
    // time left, a second code request does not move the hold's end, and the held code still
    // binds once the hold is over. A first binding is never held.
    void aRebindingWaitsOutItsHoldWhileTheOldTokenWorks() {
        constexpr std::int64_t kHold = 3600;  // far past the code's 300 s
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
        clock_.advance(480);  // 600 s after the first request
        ASSERT_EQ(sendCode(kPhone).status, 202);
        const std::string fresh = lastCode();
        clock_.advance(100);
        EXPECT_EQ(activate(kPhone, activationCode(kPhone, fresh)).retryAfterS, kHold - 700)
            << "asking again did not move the hold's end";
        clock_.advance(static_cast<double>(kHold - 700));
        EXPECT_EQ(activate(kPhone, activationCode(kPhone, fresh)).status, 200)
            << "the held code binds once the hold is over (and the wrong code counted nothing)";
        EXPECT_EQ(error(verify(kPhone, currentCode(old))), "wrong code") << "the old token stops";
        clock_.advance(120);
        ASSERT_EQ(sendCode(kPhone).status, 202);
        EXPECT_EQ(activate(kPhone, activationCode(kPhone, lastCode())).retryAfterS, kHold)
            << "the next code request for the bound phone holds again";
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
    Result<std::int64_t> rebindHold(const std::string&) override {
        return Result<std::int64_t>::failure(Errc::Database, "database down");
    }
    Status holdRebind(const std::string&, std::int64_t, std::int64_t) override {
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
}

TEST_F(ServerCorePostgresTest, EveryNameOfABindingSharesItsStepsAndLockout) {
    ZEL_REQUIRE_POSTGRES();
    everyNameOfABindingSharesItsStepsAndLockout();
}

TEST_F(ServerCorePostgresTest, ARebindingWaitsOutItsHoldWhileTheOldTokenWorks) {
    ZEL_REQUIRE_POSTGRES({{"rebind_hold_s", "3600"}, {"lockout_failures", "1"}});
    aRebindingWaitsOutItsHoldWhileTheOldTokenWorks();
}

// A store that ends the database's connections just before one of its calls: the database
// restarting in the middle of a verification.
class BreakingStore final : public Store {
public:
    enum class Before { Nothing, Read, Write };
    BreakingStore(Store& store, std::function<void()> breakIt)
        : store_(store), break_(std::move(breakIt)) {}
    Before breakBeforeCall = Before::Nothing;

    const char* backend() const override { return store_.backend(); }
    Status updatePhone(const std::string& phone, const std::string& client, std::int64_t day,
                       const std::function<bool(PhoneTxn&)>& change) override {
        return store_.updatePhone(phone, client, day, change);
    }
    Result<bool> rememberSignature(const std::string& sign, std::int64_t expires, std::int64_t now,
                                   const MonotonicTime& mono) override {
        return store_.rememberSignature(sign, expires, now, mono);
    }
    Result<StepsAhead> stepsAhead(std::int64_t after) override { return store_.stepsAhead(after); }
    Result<std::size_t> resetSteps(const std::string& key, std::int64_t after, std::int64_t to,
                                   const ServerEvent& reset) override {
        return store_.resetSteps(key, after, to, reset);
    }
    Result<std::optional<VerifyState>> verifyState(const std::string& phone,
                                                   const std::string& key) override {
        breakBefore(Before::Read);
        return store_.verifyState(phone, key);
    }
    Result<bool> acceptStep(const std::string& phone, const std::string& key, std::int64_t step,
                            std::int64_t now, const ServerEvent& accepted) override {
        breakBefore(Before::Write);
        return store_.acceptStep(phone, key, step, now, accepted);
    }
    Result<bool> unlock(const std::string& key, const ServerEvent& unlocked) override {
        return store_.unlock(key, unlocked);
    }
    Result<std::vector<Binding>> unbind(const std::string& key,
                                        const ServerEvent& unbound) override {
        return store_.unbind(key, unbound);
    }
    Status readEvents(std::int64_t since, const std::string& key,
                      const std::function<void(const ServerEvent&)>& row) override {
        return store_.readEvents(since, key, row);
    }
    Result<std::size_t> pruneEvents(std::int64_t before, std::size_t limit) override {
        return store_.pruneEvents(before, limit);
    }
    Status prunePhones(std::int64_t before, std::int64_t now) override {
        return store_.prunePhones(before, now);
    }
    Result<bool> replaceSecret(const std::string& phone, const std::string& from,
                               const std::string& to) override {
        return store_.replaceSecret(phone, from, to);
    }
    Result<std::vector<Binding>> bindings() override { return store_.bindings(); }
    Result<std::optional<VerifyState>> verifyUserState(const std::string& user) override {
        breakBefore(Before::Read);
        return store_.verifyUserState(user);
    }
    Result<std::size_t> putAccounts(const std::vector<Account>& accounts,
                                    const ServerEvent& added) override {
        return store_.putAccounts(accounts, added);
    }
    Result<bool> removeAccount(const std::string& user, const ServerEvent& removed) override {
        return store_.removeAccount(user, removed);
    }
    Result<std::vector<Account>> accounts() override { return store_.accounts(); }
    Result<std::size_t> rekeyPhones(
        const std::function<std::string(const std::string&)>& keyOf) override {
        return store_.rekeyPhones(keyOf);
    }
    Result<std::int64_t> rebindHold(const std::string& key) override {
        return store_.rebindHold(key);
    }
    Status holdRebind(const std::string& key, std::int64_t until, std::int64_t now) override {
        return store_.holdRebind(key, until, now);
    }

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
