// The service's clock stepping under it, on each database: a captured signed request replayed
// after the clock ran an hour ahead and was set back, and a token verified while the clock ran a
// day ahead, whose owner's codes are then "code already used" until the steps are reset.
#include "server/ClockSteps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/Crypto.h"
#include "server/ServerCore.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PostgresCluster.h"
#include "tests/support/TempDir.h"
#include "wire/PhonePath.h"
#include "wire/Signing.h"
#include "wire/TokenCodeMath.h"

namespace zel::server {
namespace {

// These tests run a ServerCore over a real store, SQLite or PostgreSQL, on a fake clock whose wall
// time can be stepped apart from the time that passes. signedPut and put act as the token,
// codeForStep computes its code from the same clock, and verify acts as the login server. bind
// comes before any code is verified, because it gives the secret the codes are made from. The
// tests then step the clock ahead and back and look at what the service still remembers, reports
// and resets.
constexpr double kStart = 1797592800.25;  // 2026-12-18 11:20:00.25 UTC
constexpr double kHour = 3600;
constexpr double kDay = 86400;
const std::string kPhone = "13812345678";
const std::string kHost = "127.0.0.1:8080";
constexpr const char* kVerifyKey = "login-server-key-0123456789";

// Keeps the messages in memory instead of sending them; bind reads the verification code from the
// last one, and the replay test counts them.
class KeepingGateway final : public SmsGateway {
public:
    const char* name() const override { return "test"; }
    Status send(const SmsMessage& message) override {
        sent.push_back(message);
        return Status::success();
    }
    std::vector<SmsMessage> sent;
};

// Started on the first call and shared by the later ones in this process; the SQLite runs do not
// call it.
test::PostgresCluster& cluster() {
    static test::PostgresCluster running;
    return running;
}

class ClockStepsTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        std::string url = "sqlite:" + (dir_ / "zelserver.db").string();
        // Compared as a std::string, since == on two const char* would compare addresses.
        if (std::string(GetParam()) == "postgresql") {
            // A machine without PostgreSQL skips the test, but an installed one that does not
            // start is a failure.
            if (!cluster().installed()) {
                GTEST_SKIP() << "PostgreSQL is not installed";
            }
            ASSERT_TRUE(cluster().running()) << cluster().error();
            std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
            // The name of a parameterized test holds a slash before the parameter, which becomes
            // an underscore here. The character is taken as unsigned because isalnum and tolower
            // are undefined for negative values.
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
                return std::isalnum(c) ? static_cast<char>(std::tolower(c)) : '_';
            });
            url = cluster().createDatabase("zel_clock_" + name);
        }
        auto config = loadServerConfig(settings_, dir_.path().string());
        ASSERT_TRUE(config) << config.error();
        config_ = config.value();
        auto store = openStore(url, 2);
        ASSERT_TRUE(store) << store.error();
        store_ = std::move(store.value());
        core_ = std::make_unique<ServerCore>(config_, settings_, *store_, gateway_, clock_);
        // verify() sends this key as its bearer, so the core must know it before a test runs.
        core_->acceptVerifyKeys(VerifyKeys({kVerifyKey}));
    }

    // The phone as it stands in the request path: encrypted with the key and IV of the settings
    // the core was built with, then base64, then the form for a path.
    std::string pathForm(const std::string& phone) const {
        const auto cipher = crypto::aes256CbcEncrypt(crypto::bytesOf(settings_.phoneCipherKey),
                                                     crypto::bytesOf(settings_.phoneCipherIv),
                                                     crypto::bytesOf(phone));
        return phonePathForm(crypto::base64Encode(*cipher));
    }

    // A signed request as a token makes it on the service's clock; kept to be sent again.
    struct Signed {
        std::string target;
        std::string stamp;
        std::string sign;
        SignedInput input() const { return SignedInput{{kHost}, target, {stamp}, {sign}}; }
    };
    // The timestamp is the clock's at this call, so a request kept by a test grows old as the
    // clock moves on.
    Signed signedPut(const std::string& target) const {
        const auto signature =
            signRequest("http://" + kHost + target, clock_.now(), 0, settings_.signingPrefix);
        return Signed{target, signature.timestamp, signature.sign};
    }

    Reply put(const Signed& request, const std::string& client = "10.0.0.1") {
        return core_->activation(request.input(), client);
    }

    // delta counts steps from the clock's present one: 0 is the code shown now, -1 the one before
    // it.
    std::string codeForStep(const std::string& secret, std::int64_t delta = 0) const {
        const auto step = stepCount<std::int64_t>(clock_.now(), 0, settings_.tokenEpoch);
        return tokenCodeForStep(makeTokenSeed(kPhone, secret),
                                static_cast<std::uint64_t>(step + delta));
    }

    // Binds kPhone as a token does; gives the verification code.
    std::string bind() {
        // Binding takes two requests: the phone alone is answered 202 and sends the SMS, then the
        // phone with a token code made from that SMS is answered 200.
        EXPECT_EQ(put(signedPut("/v2/Activation/" + pathForm(kPhone))).status, 202);
        const std::string secret = gateway_.sent.back().code;
        // Made with the step before the present one, so the present step's code has not been sent
        // yet.
        const std::string target = "/v2/Activation/" + pathForm(kPhone) + "," +
                                   codeForStep(secret, -1) +
                                   "/?device=d&platform=p&model=m&version=1";
        EXPECT_EQ(put(signedPut(target)).status, 200);
        return secret;
    }

    Reply verify(const std::string& code) {
        return core_->verify({"Bearer " + std::string(kVerifyKey)},
                             nlohmann::json{{"phone", kPhone}, {"code", code}}.dump());
    }

    static nlohmann::json body(const Reply& reply) { return nlohmann::json::parse(reply.body); }

    // Steps the wall clock alone, as setting the system time does.
    void stepWallClock(double seconds) { clock_.set(clock_.now() + seconds); }

    // Declared first and so destroyed last: the SQLite file's folder must outlive the store.
    test::TempDir dir_;
    FakeClock clock_{kStart};
    Settings settings_;
    ServerConfig config_;
    KeepingGateway gateway_;
    std::unique_ptr<Store> store_;
    // Declared last, so it goes before the store, the gateway and the clock it was built on.
    std::unique_ptr<ServerCore> core_;
};

TEST_P(ClockStepsTest, AReplayAfterTheClockRanAnHourAheadAndWasSetBackIsRefused) {
    const Signed captured = signedPut("/v2/Activation/" + pathForm(kPhone));
    ASSERT_EQ(put(captured).status, 202);
    clock_.advance(10);
    // By the wall clock the captured request is now 3610 s old, though only 10 s have passed. If
    // its record were dropped by wall time, the next request would remove it and the replay would
    // pass.
    stepWallClock(kHour);
    // While the clock is ahead, another request prunes what the wall clock says is old.
    ASSERT_EQ(put(signedPut("/v2/Activation/" + pathForm("13900000000")), "10.0.0.2").status, 202);
    stepWallClock(-kHour);
    clock_.advance(54);  // 64 s after the capture: its timestamp is within the window again
    // Sent from an address not used before, so the refusal does not rest on an earlier request of
    // the same client.
    const Reply replay = put(captured, "10.0.0.3");
    EXPECT_EQ(replay.status, 401);
    // The text is checked as well as the status, to tell this refusal from others that may answer
    // 401.
    EXPECT_EQ(body(replay)["error"], "replayed request");
    // One SMS for the captured request and one for the other phone.
    EXPECT_EQ(gateway_.sent.size(), 2u) << "no second SMS";
}

TEST_P(ClockStepsTest, StepsAcceptedADayAheadAreReportedAndResetForTheOwnersCodes) {
    test::LogCapture log;
    const std::string secret = bind();
    EXPECT_EQ(body(core_->healthz()), nlohmann::json({{"ok", true}}));

    // The clock runs a day ahead; the token, calibrated to it, shows that day's codes.
    stepWallClock(kDay);
    clock_.advance(120);
    ASSERT_EQ(verify(codeForStep(secret)).status, 200);
    EXPECT_EQ(body(core_->healthz()), nlohmann::json({{"ok", true}}));
    // Set right: the owner's code of now is older than the step accepted.
    stepWallClock(-kDay);
    clock_.advance(60);
    // The code is right for the present step, but the last accepted step lies nearly a day ahead,
    // and a step must be newer than the last one.
    EXPECT_EQ(body(verify(codeForStep(secret)))["error"], "code already used");

    // The step is seen at once, without waiting for the next minute's read.
    const Reply health = core_->healthz();
    EXPECT_EQ(health.status, 200);
    const auto report = body(health);
    EXPECT_EQ(report["ok"], true);
    EXPECT_EQ(report["clock"]["bindings_ahead"], 1);
    // The step was accepted 120 s after the jump ahead; 60 s more passed once the clock was set
    // back. The binding is thus 86400 - 60 = 86340 s ahead.
    EXPECT_EQ(report["clock"]["step_ahead_s"], kDay - 60);
    EXPECT_EQ(report["clock"]["see"], "zelserver clock-check");
    // The line break closes the number, so 1 cannot match the start of 10.
    EXPECT_NE(core_->metrics().body.find("zelserver_bindings_ahead_of_clock 1\n"),
              std::string::npos);
    EXPECT_TRUE(log.contains("1 bindings have a last accepted step up to 86340 s ahead"));
    EXPECT_TRUE(log.contains("run zelserver clock-check"));
    // The start's check says it again.
    const std::size_t before = log.lines().size();
    core_->checkClock();
    EXPECT_EQ(log.lines().size(), before + 1);

    std::ostringstream out;
    std::ostringstream err;
    // 3 tells that bindings are ahead; the same command gives 0 at the end of the test, when none
    // is.
    EXPECT_EQ(clockCheck(*store_, settings_, config_, clock_, out, err), 3);
    EXPECT_NE(out.str().find("138****5678\t86340 s ahead"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("zelserver reset-steps --all"), std::string::npos) << out.str();
    EXPECT_EQ(out.str().find(kPhone), std::string::npos) << "phones masked";

    // Emptied before the next command, so that the search does not find text of the last one.
    out.str("");
    EXPECT_EQ(resetSteps(*store_, settings_, config_, clock_, "13900000000", out, err), 0);
    EXPECT_NE(out.str().find(": 0 bindings"), std::string::npos) << "another phone: none";
    // A phone written with country code, blank and dashes must reach the binding stored under its
    // 11 digits.
    EXPECT_EQ(resetSteps(*store_, settings_, config_, clock_, "+86 138-1234-5678", out, err), 0);
    EXPECT_NE(out.str().find(": 1 bindings"), std::string::npos) << out.str();
    std::vector<ServerEvent> resets;
    ASSERT_TRUE(store_->readEvents(0, "", [&](const ServerEvent& e) {
        if (e.kind == EventKind::StepsReset) {
            resets.push_back(e);
        }
    }));
    ASSERT_EQ(resets.size(), 1u) << "one event for the one binding reset";
    EXPECT_EQ(resets[0].phone, kPhone);
    EXPECT_EQ(resets[0].key, "13812345678");
    // Only the prefix is compared, as what follows it depends on who runs the test.
    EXPECT_EQ(resets[0].client.rfind("operator:", 0), 0u) << resets[0].client;
    // The clock carries a quarter of a second, which the cast cuts off as the event's whole
    // seconds do.
    EXPECT_EQ(resets[0].time, static_cast<std::int64_t>(clock_.now()));
    EXPECT_EQ(verify(codeForStep(secret)).status, 200) << "the owner's code works again";
    EXPECT_EQ(body(verify(codeForStep(secret)))["error"], "code already used")
        << "and still only once";
    EXPECT_EQ(body(verify(codeForStep(secret, -1)))["error"], "code already used")
        << "an earlier step of the window is not opened again";

    // The health check reads again within a minute; then the report is gone.
    clock_.advance(60);
    EXPECT_EQ(body(core_->healthz()), nlohmann::json({{"ok", true}}));
    EXPECT_TRUE(log.contains("no binding has a step ahead of this clock any more"));
    out.str("");
    EXPECT_EQ(clockCheck(*store_, settings_, config_, clock_, out, err), 0);
    EXPECT_NE(out.str().find("no binding"), std::string::npos);
}

TEST_P(ClockStepsTest, ResetStepsAllAndItsRefusals) {
    const std::string secret = bind();
    // No time passes between the two jumps, so the accepted step is a full day ahead when the
    // clock is right again.
    stepWallClock(kDay);
    ASSERT_EQ(verify(codeForStep(secret)).status, 200);
    stepWallClock(-kDay);
    std::ostringstream out;
    std::ostringstream err;
    // Text without a phone number is refused with 1 before any reset: the --all run below still
    // finds the one binding to reset.
    EXPECT_EQ(resetSteps(*store_, settings_, config_, clock_, "no digits", out, err), 1);
    EXPECT_NE(err.str().find("not a phone number"), std::string::npos);
    EXPECT_EQ(resetSteps(*store_, settings_, config_, clock_, "--all", out, err), 0);
    EXPECT_NE(out.str().find(": 1 bindings (every binding)"), std::string::npos) << out.str();
    EXPECT_EQ(verify(codeForStep(secret)).status, 200);
}

// The parameter serves as the test's suffix, so a failure names its database.
INSTANTIATE_TEST_SUITE_P(Backends, ClockStepsTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& row) { return std::string(row.param); });

}  // namespace
}  // namespace zel::server
