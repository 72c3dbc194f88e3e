// The password screen on the headless face, against a loopback service and store.
#include "screens/ZelPassViewController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/ClockCheck.h"
#include "platform/Settings.h"
#include "screens/MavHelpViewController.h"
#include "tests/screens/ScreenFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RawHttpServer.h"
#include "tests/support/TempDir.h"
#include "ui/Worker.h"
#include "wire/ServerTime.h"
#include "wire/UpdateCheck.h"

namespace zel {
namespace {

using test::kMinute;

// Codes of the token seed "sn=13800138000&secret_key=246810" with the default token epoch,
// computed with tests/tools/totp_reference.py (python3 hmac/hashlib).
constexpr const char* kPhone = "13800138000";
constexpr const char* kSecret = "246810";
constexpr const char* kCodeBefore = "641715";       // the step ending at corrected time kMinute
constexpr const char* kCodeAfter = "311441";        // the step starting there
constexpr const char* kEmptySecretCode = "792246";  // "sn=13800138000&secret_key=", same step

// Expected texts go through the screen's own formatter, so tests using this helper check which
// code is shown, while the spacing itself is pinned by literals in
// UpdatePassPutsABlankAfterEachDigit.
std::string spaced(const std::string& code) {
    return ZelPassViewController::updatePass(code);
}

class PassScreenTest : public test::ScreenFixture {
protected:
    // Launches bound with persisted offset `offset`; returns the password screen (tab 0).
    ZelPassViewController* launchBound(Word offset = 0) { return launchBoundWith(kSecret, offset); }
    // Secret, phone and offset are stored before launch() because the screen draws its first code
    // while launching. The checks are EXPECT, not ASSERT, since GoogleTest's ASSERT macros need a
    // function returning void. A failed launch therefore still returns, with null, and callers
    // that go on to use the pointer check it themselves. The pointer is not owned by the caller.
    ZelPassViewController* launchBoundWith(const std::string& secret, Word offset = 0) {
        bind(kPhone, secret);
        EXPECT_TRUE(prefs_.setInteger("time", offset));
        launch();
        auto* pass = tab<ZelPassViewController>(0);
        EXPECT_NE(pass, nullptr);
        return pass;
    }
};

// ---- pure parts -------------------------------------------------------------------------

TEST(PassScreenPureTest, UpdatePassPutsABlankAfterEachDigit) {
    struct Row {
        const char* code;
        const char* shown;
    };
    // Codes are strings, so the leading zeros of "000123" survive, and a seventh digit is dropped
    // instead of lengthening the text.
    const Row rows[] = {
        {"000123", "0 0 0 1 2 3 "},
        {"641715", "6 4 1 7 1 5 "},
        {"9999999", "9 9 9 9 9 9 "},  // only the first six are read
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        EXPECT_EQ(ZelPassViewController::updatePass(row.code), row.shown);
    }
    // Six digits with a blank after each make 12 characters: the blank after the last digit is
    // part of the text, so an expected string without it does not match.
    EXPECT_EQ(ZelPassViewController::updatePass("000123").size(), 12u);
}

// The function is static and takes time and offset as arguments, so the rows need no clock, screen
// or launch. Results run from 60 down to 1 and 0 is never expected: second 0 gives 60, second 59
// gives 1.
TEST(PassScreenPureTest, SecondsLeftFollowTheCorrectedSecondOfTheMinute) {
    // Hand-computed: 60 - ((trunc(now) + offset) mod 60), the mod taken as a floor.
    struct Row {
        const char* name;
        double now;
        Word offset;
        int left;
    };
    // A plain 64-bit sum of kMinute and this offset would overflow, so the row also covers how the
    // two are combined. kMinute is at second 0, which leaves 7 (mod 60) and so 60 - 7 = 53.
    constexpr Word kMax = std::numeric_limits<Word>::max();  // 2^63 - 1 = 7 (mod 60)
    // The remainder has to be a floor: C++'s % would give -8 here and a countdown of 68. As a
    // floor it is 52, and 60 - 52 = 8. The row "offset -61 at second 2" works the same way: -59
    // becomes 1, and 59 s are left.
    constexpr Word kMin = std::numeric_limits<Word>::min();  // -2^63 = 52 (mod 60)
    const Row rows[] = {
        {"second 0", kMinute, 0, 60},
        {"second 59", kMinute + 59.999, 0, 1},
        {"fraction dropped", kMinute + 0.999, 0, 60},
        {"offset 30 at second 30", kMinute + 30.2, 30, 60},
        {"offset 30 at second 29", kMinute + 29.9, 30, 1},
        {"offset -30 at second 30", kMinute + 30, -30, 60},
        {"offset -1 at second 0", kMinute, -1, 1},
        {"offset -61 at second 2", kMinute + 2, -61, 59},
        {"offset 3600", kMinute + 10, 3600, 50},
        {"largest offset", kMinute, kMax, 53},
        {"smallest offset", kMinute, kMin, 8},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ZelPassViewController::secondsLeft(row.now, row.offset), row.left);
    }
}

// The colon before the port has to stay as it is; an escaped host would no longer match the
// expected link.
TEST(PassScreenPureTest, StorePageLinkIsTheStoreHostAndIdUnescaped) {
    Settings settings;
    settings.storeHost = "store.example:81";
    settings.storeId = "1000000001";
    EXPECT_EQ(ZelPassViewController::storePageLink(settings),
              "itms-apps://store.example:81/WebObjects/MZStore.woa/wa/viewSoftware?id=1000000001");
}

// ---- countdown and code -----------------------------------------------------------------

struct TickRow {
    const char* name;
    Word offset;
    double start;     // phone time at launch
    // In each row this is start + 5, so the change is due on the fifth tick whatever the offset
    // is.
    double changeAt;  // phone time of the first tick showing the new code
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in failure
// messages instead of a dump of its bytes.
void PrintTo(const TickRow& row, std::ostream* os) {
    *os << row.name;
}

class PassScreenTickTest : public PassScreenTest, public ::testing::WithParamInterface<TickRow> {};

// Code and countdown must turn over together. With offset 30, launch is at kMinute - 34.75, which
// is kMinute - 4.75 when corrected. The fifth tick is at corrected kMinute + 0.25, where the
// second is 0: the countdown shows 60 and the code is the next one.
TEST_P(PassScreenTickTest, SecondsReachSixtyOnTheTickAtWhichTheCodeChanges) {
    const TickRow& row = GetParam();
    clock_.set(row.start);
    auto* pass = launchBound(row.offset);
    ASSERT_NE(pass, nullptr);
    ASSERT_NE(pass->lblPass, nullptr);
    EXPECT_EQ(pass->lblPass->text(), spaced(kCodeBefore));  // on screen before the first tick

    std::string previousCode = pass->lblPass->text();
    bool changed = false;
    // Seventy ticks run from 5 s before the first change to 65 s after it, so the loop also meets
    // the change a minute later, on the 65th tick. A countdown that matched once and then drifted
    // would fail there.
    for (int tick = 0; tick < 70; ++tick) {
        face_->runLoop.runFor(1.0);
        const std::string code = pass->lblPass->text();
        const std::string time = pass->lblTime->text();
        SCOPED_TRACE(::testing::Message() << "tick at " << clock_.now() - row.changeAt);
        ASSERT_EQ(time.back(), '"');
        // The label is the number followed by a double quote, which the check above has confirmed,
        // so dropping the last character leaves the digits for stoi.
        const int left = std::stoi(time.substr(0, time.size() - 1));
        EXPECT_GE(left, 1);
        EXPECT_LE(left, 60);
        if (code != previousCode) {
            EXPECT_EQ(left, 60) << "the code changed while the countdown showed " << left;
            // The known code and the exact time apply to the first change. The second one leads to
            // a code this file has no constant for, so there only the countdown of 60 is checked.
            if (!changed) {
                EXPECT_NEAR(clock_.now(), row.changeAt, 1e-9);
                EXPECT_EQ(code, spaced(kCodeAfter));
            }
            changed = true;
        }
        if (clock_.now() < row.changeAt) {
            EXPECT_EQ(code, spaced(kCodeBefore));
        }
        // The clock is a double advanced in steps of one second, so the last tick before the
        // change is picked out with a tolerance, not with ==. At that tick the corrected second is
        // 59 and the countdown must read 1.
        if (std::abs(clock_.now() - (row.changeAt - 1.0)) < 1e-9) {
            EXPECT_EQ(time, "1\"");
        }
        previousCode = code;
    }
    EXPECT_TRUE(changed);
}

// Ticks fall a quarter second after each whole second of the phone's clock.
INSTANTIATE_TEST_SUITE_P(
    Offsets, PassScreenTickTest,
    ::testing::Values(TickRow{"offset0", 0, kMinute - 4.75, kMinute + 0.25},
                      TickRow{"offset30", 30, kMinute - 34.75, kMinute - 29.75},
                      TickRow{"offsetMinus30", -30, kMinute + 25.25, kMinute + 30.25}),
    [](const auto& row) { return std::string(row.param.name); });

// The launch is 5 s before the minute, so 6 s later the corrected second is 1 and the label reads
// 59. The looks at the files then take the clock to about second 11, still inside the same code
// step. A code that differs at the end can therefore only come from the new secret, not from the
// passing of time.
TEST_F(PassScreenTest, TimerKeepsTickingOnAnotherTabAndIsStoppedOnlyWithTheScreen) {
    auto* pass = launchBound();
    ASSERT_NE(pass, nullptr);
    EXPECT_EQ(face_->runLoop.timerCount(), 1u);
    mainView()->setSelectedIndex(2);
    face_->runLoop.runFor(6.0);  // across the minute
    EXPECT_EQ(pass->lblPass->text(), spaced(kCodeAfter));
    EXPECT_EQ(pass->lblTime->text(), "59\"");
    // A new binding written by another process shows from the next look at the stores' files
    // on (every 5 s).
    test::TempDir home;
    home.write("preferences.json", "{}");
    BindingCache::watchFiles({home / "preferences.json"});
    face_->runLoop.runFor(5.0);  // the first look
    // The secret sits in creds_, not in the watched file; the file's new content is what the next
    // look notices. The secret is changed first, so it is in place by the time the change is seen.
    creds_.items["secr"] = "other";
    home.write("preferences.json", "{\"sn\":\"13800138000\"}");
    const std::string before = pass->lblPass->text();
    face_->runLoop.runFor(5.0);
    EXPECT_NE(pass->lblPass->text(), before);
    BindingCache::watchFiles({});

    {
        // This shared pointer is the one owner the test keeps. If the timer held an owning
        // reference too, the controller would outlive the block and the count after it would stay
        // at 2.
        auto own = std::make_shared<ZelPassViewController>();
        own->loadViewIfNeeded();
        EXPECT_EQ(face_->runLoop.timerCount(), 2u);
    }
    EXPECT_EQ(face_->runLoop.timerCount(), 1u);
}

// Timers must run on the monotonic clock. If they were tied to the wall clock, setting it back 600
// s would hold up the next tick for ten minutes.
TEST_F(PassScreenTest, WallClockStepsKeepOneTickASecond) {
    auto* pass = launchBound();
    ASSERT_NE(pass, nullptr);
    // Both steps are whole minutes, -10 and +120, so the second of the minute is unchanged and the
    // countdown carries on from the value it had. Each tick must therefore still change the label.
    for (const double step : {-600.0, +7200.0}) {
        SCOPED_TRACE(::testing::Message() << "wall clock stepped by " << step << " s");
        clock_.set(clock_.now() + step);
        for (int tick = 0; tick < 5; ++tick) {
            const std::string before = pass->lblTime->text();
            // With no timer pending the fallback is a huge date, so the check below fails instead
            // of passing on an empty value.
            const double next = face_->runLoop.nextFireDate().value_or(1e300);
            EXPECT_LE(next - clock_.monotonic(), 1.0) << "the next tick is more than 1 s away";
            face_->runLoop.runFor(1.0);
            const std::string expected =
                std::to_string(ZelPassViewController::secondsLeft(clock_.now(), 0)) + "\"";
            EXPECT_EQ(pass->lblTime->text(), expected);
            EXPECT_NE(pass->lblTime->text(), before) << "no tick in the last second";
        }
    }
}

// A credential store whose reads wait until the test lets them go: a keyring that takes 3 s to
// answer, without the test sleeping.
class BlockingCredentials final : public CredentialStore {
public:
    // The store is kept by reference and has to outlive this object. The gate is a shared future:
    // once the promise is fulfilled it stays ready, so later reads pass without waiting.
    BlockingCredentials(CredentialStore& inner, std::shared_future<void> gate)
        : inner_(inner), gate_(std::move(gate)) {}
    Result<std::optional<std::string>> find(const std::string& name) override {
        // Counted before the wait, so a read that is still held up is included in the number.
        ++reads;
        gate_.wait();
        return inner_.find(name);
    }
    Status store(const std::string& name, const std::string& value) override {
        return inner_.store(name, value);
    }
    // Atomic because the worker's thread increments it while the test's thread reads it.
    std::atomic<int> reads{0};

private:
    CredentialStore& inner_;
    std::shared_future<void> gate_;
};

// The read runs on the worker's thread and its result comes back through the run loop. Until then
// the ticks have to move the countdown without a code and without queueing more reads. Once the
// gate opens, the code appears from the posted completion alone, with no further tick.
TEST_F(PassScreenTest, ABlockingCredentialStoreNeverStopsTheTicks) {
    bind(kPhone, kSecret);
    std::promise<void> answer;
    BlockingCredentials slow(creds_, answer.get_future().share());
    platform().credentials = &slow;  // put back by the fixture's scoped platform
    // Requests on a thread of their own, completions through the loop, as in the window.
    ui::ThreadWorker worker([this](ui::Worker::Job job) { face_->runLoop.post(std::move(job)); });
    // A copy of the test face with just its worker exchanged; alerts, run loop and the rest stay
    // those the fixture inspects. The scoped object installs it for the rest of this test.
    ui::Face threaded = face_->face();
    threaded.worker = &worker;
    const ui::ScopedFace installed(threaded);
    // Opens the gate when an ASSERT leaves the test early. It is declared after the worker and so
    // destroyed before it, which means a waiting read is let go before the worker is torn down.
    // The flag prevents a second set_value, which would throw from a destructor and end the
    // process.
    struct Release {
        std::promise<void>& answer;
        bool done = false;
        ~Release() {
            if (!done) {
                answer.set_value();  // never leave the worker's thread waiting
            }
        }
    } release{answer};

    launch();
    auto* pass = tab<ZelPassViewController>(0);
    ASSERT_NE(pass, nullptr);
    EXPECT_EQ(pass->lblPass->text(), "- - - - - - ") << "no code before the binding is read";
    for (int second = 1; second <= 3; ++second) {
        const std::string before = pass->lblTime->text();
        face_->runLoop.runFor(1.0);
        EXPECT_NE(pass->lblTime->text(), before) << "no tick in second " << second;
        EXPECT_EQ(pass->lblTime->text(),
                  std::to_string(ZelPassViewController::secondsLeft(clock_.now(), 0)) + "\"");
    }
    // At most one, not exactly one, because the worker's thread may not have reached the store
    // yet. A screen that asked again on each tick would queue more reads behind the blocked one.
    EXPECT_LE(slow.reads.load(), 1) << "the ticks wait for the read under way";
    EXPECT_EQ(pass->lblPass->text(), "- - - - - - ");

    release.done = true;
    answer.set_value();
    // The completion arrives from another thread in real time, so the loop runs posted jobs and
    // yields without advancing the test clock. That clock is 3 s past launch, still before the
    // minute, so the expected code is the one for the earlier step.
    while (pass->lblPass->text() != spaced(kCodeBefore)) {
        face_->runLoop.runPosted();
        std::this_thread::yield();
    }
}

// A failed read is retried on the next tick, so unlocking needs no action from the user. A failure
// after a successful read must not blank the code. All three ticks stay before the minute, so the
// same code is expected throughout.
TEST_F(PassScreenTest, UnreadableCredentialStoreShowsNoCodeUntilAReadWorks) {
    creds_.failReads = true;  // a locked keyring
    auto* pass = launchBound();
    EXPECT_EQ(pass->lblPass->text(), "- - - - - - ");
    face_->runLoop.runFor(1.0);
    EXPECT_EQ(pass->lblPass->text(), "- - - - - - ");
    EXPECT_EQ(pass->lblTime->text(), "4\"");  // the countdown goes on
    creds_.failReads = false;                 // unlocked: the next tick reads again
    face_->runLoop.runFor(1.0);
    EXPECT_EQ(pass->lblPass->text(), spaced(kCodeBefore));
    // Once read, a keyring that locks again changes nothing on screen: the code stays.
    creds_.failReads = true;
    face_->runLoop.runFor(1.0);
    EXPECT_EQ(pass->lblPass->text(), spaced(kCodeBefore));
}

// Three states must be kept apart: a read that finds no secret, as here, shows dashes and the
// notice; a read that fails shows dashes without it; a secret stored as an empty string gives a
// real code. That is why find() returns an optional inside a result.
TEST_F(PassScreenTest, ABoundPhoneWithoutItsCodeShowsNoCodeAndAsksForANewBinding) {
    // A restore that missed credentials.json: the phone is bound, its store holds no code.
    // The code of an empty secret would be wrong and count toward the service's lockout.
    ASSERT_TRUE(prefs_.setString("sn", kPhone));
    launch();
    auto* pass = tab<ZelPassViewController>(0);
    ASSERT_NE(pass, nullptr);
    EXPECT_EQ(pass->lblPass->text(), "- - - - - - ");
    ASSERT_NE(pass->lblBindNotice, nullptr);
    EXPECT_FALSE(pass->lblBindNotice->isHidden());
    EXPECT_EQ(pass->lblBindNotice->text(), ZelPassViewController::kLostSecretNotice);
    face_->runLoop.runFor(1.0);
    EXPECT_EQ(pass->lblPass->text(), "- - - - - - ");
    EXPECT_TRUE(pass->lblNextPass->isHidden());
    // Bound again (another process, or the replace phone tab): the code and no notice.
    creds_.items["secr"] = kSecret;
    face_->runLoop.runFor(1.0);
    EXPECT_EQ(pass->lblPass->text(), spaced(kCodeBefore));
    EXPECT_TRUE(pass->lblBindNotice->isHidden());
}

TEST_F(PassScreenTest, AStoredEmptyCodeIsACode) {
    // tests/tools/totp_reference.py --phone 13800138000 --secret "" --offset 0
    //   --epoch 1262304000 --now 1766059195
    auto* pass = launchBoundWith("");
    ASSERT_NE(pass, nullptr);
    EXPECT_EQ(pass->lblPass->text(), spaced(kEmptySecretCode));
    EXPECT_TRUE(pass->lblBindNotice->isHidden());
}

// A failed read does not show that the secret is gone, so asking the user to bind again here would
// be wrong.
TEST_F(PassScreenTest, ALockedKeyringShowsNoCodeButNoBindNotice) {
    creds_.failReads = true;
    auto* pass = launchBound();
    EXPECT_EQ(pass->lblPass->text(), "- - - - - - ");
    EXPECT_TRUE(pass->lblBindNotice->isHidden());
}

// ---- calibration ------------------------------------------------------------------------

TEST_F(PassScreenTest, CalibrationStoresBothOffsetsAndShowsTheNewCodeAtOnce) {
    clock_.set(kMinute - 10.0);
    auto* pass = launchBound();
    ASSERT_NE(pass, nullptr);
    // Drops whatever launching has shown, so the alert examined below is the calibration's own.
    face_->alerts.clear();
    EXPECT_EQ(pass->lblPass->text(), spaced(kCodeBefore));
    // The service's clock is 30 s ahead: the corrected time is already in the next step.
    server_.on("GET", "/UtcNow/", [this](const test::RecordedRequest&) {
        test::Answer answer;
        answer.body = formatUtcTimestamp(static_cast<std::int64_t>(clock_.now()) + 30);
        return answer;
    });
    setNetwork(true);
    std::string outcome = "none";
    test::RecordingButton& button = test::viewOf(*pass).RefrestOtp;
    // The fixture's worker finishes the request before this call returns, which is why the outcome
    // can be read on the next line and the callback may capture a local by reference.
    pass->RefrestOtp(&button, [&](CalibrateOutcome o) { outcome = outcomeName(o); });
    EXPECT_EQ(outcome, "Calibrated");
    EXPECT_EQ(button.enabledStates, (std::vector<bool>{false, true}))
        << "the button waits for its request";

    EXPECT_EQ(prefs_.getInteger("time"), 30);
    EXPECT_EQ(process::clockOffset(), 30);
    EXPECT_EQ(pass->lblPass->text(), spaced(kCodeAfter));
    EXPECT_EQ(pass->lblTime->text(), "40\"");  // 60 - second 20 of the corrected time
    ASSERT_NE(lastAlert(), nullptr);
    EXPECT_EQ(shownAlert().title(), "校准成功");
    EXPECT_EQ(shownAlert().message(), "");
    EXPECT_EQ(shownAlert().buttonTitles(), std::vector<std::string>{"OK"});
    // The update prompt has this same screen as its delegate. The tap below checks that a button
    // on the calibration alert is not taken for the prompt's, which would open the store page.
    EXPECT_EQ(shownAlert().delegate(), pass);
    ASSERT_TRUE(face_->alerts.tap(0));  // "OK" does nothing else
    EXPECT_TRUE(face_->urls.opened().empty());
    const auto requests = server_.requests();
    ASSERT_EQ(requestsTo("/UtcNow/"), 1u);
    for (const auto& r : requests) {
        if (r.path == "/UtcNow/") {
            EXPECT_EQ(r.method, "GET");
            // The time request goes out without a timestamp and signature.
            EXPECT_FALSE(r.hasHeader("TimeStamp"));
            EXPECT_FALSE(r.hasHeader("sign"));
        }
    }
}

// The body decides, not the status: a 500 whose body holds a valid time is accepted. The service
// is 7 s behind, so the row also covers a negative offset being stored.
TEST_F(PassScreenTest, CalibrationAnswerWithAnErrorStatusButAValidBodyStillCalibrates) {
    auto* pass = launchBound();
    server_.on("GET", "/UtcNow/", [this](const test::RecordedRequest&) {
        test::Answer answer;
        answer.status = 500;
        answer.body = formatUtcTimestamp(static_cast<std::int64_t>(clock_.now()) - 7);
        return answer;
    });
    setNetwork(true);
    face_->alerts.clear();
    pass->RefrestOtp(nullptr);
    EXPECT_EQ(prefs_.getInteger("time"), -7);
    ASSERT_NE(lastAlert(), nullptr);
    EXPECT_EQ(shownAlert().title(), "校准成功");
}

enum class Failure { NoNetwork, DeadServer, BadBody, EmptyBody, OutOfRange };

struct FailureRow {
    const char* name;
    Failure failure;
    std::size_t requests;  // time requests that reach the server
};

void PrintTo(const FailureRow& row, std::ostream* os) {
    *os << row.name;
}

class PassScreenCalibrationFailureTest : public PassScreenTest,
                                         public ::testing::WithParamInterface<FailureRow> {};

// The stored offset is 7 and the process-wide one 5, different on purpose: if a failed calibration
// wrote either, or copied one over the other, one of the two checks at the end would fail.
TEST_P(PassScreenCalibrationFailureTest, ShowsTheFailureAlertAndKeepsBothOffsets) {
    const FailureRow& row = GetParam();
    auto* pass = launchBound(7);
    // Set after the launch, so nothing done while launching can replace it.
    process::setClockOffset(5);
    setNetwork(row.failure != Failure::NoNetwork);
    switch (row.failure) {
        case Failure::NoNetwork:
            // The service would give a good time here, so the failure can only come from the clear
            // network flag.
            server_.answer("GET", "/UtcNow/", 200, formatUtcTimestamp(1766059200));
            break;
        case Failure::DeadServer:
            // Changed after the launch, so the screen has to use the host as it stands when the
            // button is pressed. The count of 0 in this row is taken at server_, which the request
            // never reaches.
            settings_.serviceHost = deadPort_.host();
            break;
        case Failure::BadBody:
            server_.answer("GET", "/UtcNow/", 200, "<html>maintenance</html>");
            break;
        case Failure::EmptyBody:
            server_.answer("GET", "/UtcNow/", 200, "");
            break;
        case Failure::OutOfRange:  // more than 68 years ahead: no 32-bit offset holds it
            // This time is 4070908800 s after the epoch, about 2304849600 s ahead of the test's
            // clock, while a signed 32-bit number ends at 2147483647. The body parses, so this is
            // the one row with a readable answer where the size of the difference is what fails.
            server_.answer("GET", "/UtcNow/", 200, "2099-01-01 00:00:00");
            break;
    }
    const std::string codeBefore = pass->lblPass->text();
    face_->alerts.clear();
    std::string outcome = "none";
    test::RecordingButton& button = test::viewOf(*pass).RefrestOtp;
    pass->RefrestOtp(&button, [&](CalibrateOutcome o) { outcome = outcomeName(o); });
    EXPECT_EQ(outcome, row.failure == Failure::NoNetwork ? "NoNetwork" : "Failed");
    // With the flag clear nothing is asked, and the button is never disabled.
    const std::vector<bool> states =
        row.failure == Failure::NoNetwork ? std::vector<bool>{} : std::vector<bool>{false, true};
    EXPECT_EQ(button.enabledStates, states);

    ASSERT_EQ(face_->alerts.shown().size(), 1u);
    EXPECT_EQ(shownAlert().title(), "校准失败");
    EXPECT_EQ(shownAlert().message(), "网络异常请稍后再试");
    EXPECT_EQ(shownAlert().buttonTitles(), std::vector<std::string>{"OK"});
    EXPECT_EQ(prefs_.getInteger("time"), 7);
    EXPECT_EQ(process::clockOffset(), 5);
    EXPECT_EQ(pass->lblPass->text(), codeBefore);
    EXPECT_EQ(requestsTo("/UtcNow/"), row.requests);
}

INSTANTIATE_TEST_SUITE_P(Cases, PassScreenCalibrationFailureTest,
                         ::testing::Values(FailureRow{"networkFlagClear_noRequest",
                                                      Failure::NoNetwork, 0},
                                           FailureRow{"noAnswer", Failure::DeadServer, 0},
                                           FailureRow{"bodyNotATime", Failure::BadBody, 1},
                                           FailureRow{"emptyBody", Failure::EmptyBody, 1},
                                           FailureRow{"offsetOutOfRange", Failure::OutOfRange, 1}),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- info and help buttons ----------------------------------------------------------------

TEST_F(PassScreenTest, InfoButtonShowsThenHidesThePhoneNumberSettingItEachTime) {
    auto* pass = launchBound();
    ASSERT_NE(pass->imgInfoBack, nullptr);
    ASSERT_NE(pass->lblUserId, nullptr);
    EXPECT_TRUE(process::infoHidden());
    EXPECT_TRUE(pass->imgInfoBack->isHidden());  // the screen starts it hidden
    EXPECT_TRUE(pass->lblUserId->isHidden());

    test::viewOf(*pass).btnDisInfo.tap();
    EXPECT_FALSE(process::infoHidden());
    EXPECT_FALSE(pass->imgInfoBack->isHidden());
    EXPECT_FALSE(pass->lblUserId->isHidden());
    EXPECT_EQ(pass->lblUserId->text(), kPhone);

    // Read afresh on the hiding tap too.
    ASSERT_TRUE(prefs_.setString("sn", "13900139000"));
    test::viewOf(*pass).btnDisInfo.tap();
    EXPECT_TRUE(process::infoHidden());
    EXPECT_TRUE(pass->imgInfoBack->isHidden());
    EXPECT_TRUE(pass->lblUserId->isHidden());
    EXPECT_EQ(pass->lblUserId->text(), "13900139000");
}

TEST_F(PassScreenTest, HelpButtonSelectsTabTwoAndOutsideATabBarDoesNothing) {
    auto* pass = launchBound();
    test::viewOf(*pass).btnDisHelp.tap();
    EXPECT_EQ(selectedTab(), 2u);
    auto* help = tab<MavHelpViewController>(2);
    ASSERT_NE(help, nullptr);
    EXPECT_TRUE(help->isViewLoaded());
    ASSERT_NE(help->webView, nullptr);
    EXPECT_EQ(help->webView->requests().size(), 1u);

    // This controller sits in no tab bar and its view was never loaded, so the handler has to cope
    // with both.
    ZelPassViewController alone;
    alone.btnDisHelp(nullptr);  // no tab bar controller: nothing happens
    EXPECT_EQ(alone.tabBarController(), nullptr);
}

// ---- the update prompt --------------------------------------------------------------------

constexpr const char* kOtherVersion = R"({"resultCount":1,"results":[{"version":"9.9.9"}]})";

// The check starts when the screen appears, not when it loads. Its guard belongs to the process:
// returning to the tab, or a second controller appearing, must send no further lookup.
TEST_F(PassScreenTest, UpdatePromptAtMostOncePerProcessWithItsTextsAndButtons) {
    server_.answer("GET", "/lookup", 200, kOtherVersion);
    auto* pass = launchBound();
    ASSERT_NE(pass, nullptr);
    ASSERT_EQ(face_->alerts.shown().size(), 1u);
    const ui::AlertView& prompt = face_->alerts.shown()[0];
    EXPECT_EQ(prompt.title(), "检测到更新");
    EXPECT_EQ(prompt.message(), "点击更新跳转到Appstore");
    EXPECT_EQ(prompt.buttonTitles(), (std::vector<std::string>{"取消", "更新"}));
    EXPECT_EQ(prompt.delegate(), pass);
    EXPECT_EQ(requestsTo("/lookup"), 1u);
    // The first code was on screen before the check.
    EXPECT_EQ(pass->lblPass->text(), spaced(kCodeBefore));

    // Appearing again, and another password screen in the same process: no second check.
    mainView()->setSelectedIndex(1);
    mainView()->setSelectedIndex(0);
    auto again = std::make_shared<ZelPassViewController>();
    again->notifyDidAppear(false);
    EXPECT_EQ(requestsTo("/lookup"), 1u);
    EXPECT_EQ(face_->alerts.shown().size(), 1u);
}

TEST_F(PassScreenTest, UpdatePromptCancelDoesNothingElse) {
    server_.answer("GET", "/lookup", 200, kOtherVersion);
    launchBound();
    ASSERT_TRUE(face_->alerts.tapTitled("取消"));
    EXPECT_TRUE(face_->urls.opened().empty());
    EXPECT_TRUE(face_->alerts.visible().empty());
}

TEST_F(PassScreenTest, UpdatePromptUpdateHandsTheStorePageLinkToTheUrlOpener) {
    server_.answer("GET", "/lookup", 200, kOtherVersion);
    launchBound();
    ASSERT_TRUE(face_->alerts.tapTitled("更新"));
    ASSERT_EQ(face_->urls.opened().size(), 1u);
    EXPECT_EQ(face_->urls.opened()[0],
              "itms-apps://" + server_.hostPort() +
                  "/WebObjects/MZStore.woa/wa/viewSoftware?id=" + settings_.storeId);
    EXPECT_TRUE(face_->alerts.visible().empty());
}

TEST_F(PassScreenTest, UpdateCheckThatFindsNothingNeverAsksAgain) {
    // The listing carries the running build's own version, put between the two pieces of JSON, so
    // there is no difference to report. The check still counts as done, and the different version
    // answered later is never fetched.
    server_.answer(
        "GET", "/lookup", 200,
        std::string(R"({"resultCount":1,"results":[{"version":")") + localVersion() + "\"}]}");
    launchBound();
    EXPECT_TRUE(face_->alerts.shown().empty());
    EXPECT_EQ(requestsTo("/lookup"), 1u);
    // The store lists another version now; the process does not look again.
    server_.answer("GET", "/lookup", 200, kOtherVersion);
    mainView()->setSelectedIndex(2);
    mainView()->setSelectedIndex(0);
    EXPECT_EQ(requestsTo("/lookup"), 1u);
    EXPECT_TRUE(face_->alerts.shown().empty());
    EXPECT_TRUE(ZelPassViewController::updateCheckGuard().hasRun());
}

TEST_F(PassScreenTest, UpdateCheckAgainstADeadStoreShowsNothing) {
    // Changed before the launch, because the check runs while launching.
    settings_.storeHost = deadPort_.host();
    launchBound();
    EXPECT_TRUE(face_->alerts.shown().empty());
}

// ---- the next code -----------------------------------------------------------------------

TEST_F(PassScreenTest, TheNextCodeShowsAtTenSecondsLeftAndNotAtEleven) {
    clock_.set(kMinute - 11.75);  // 12 s left
    auto* pass = launchBound();
    ASSERT_NE(pass, nullptr);
    ASSERT_NE(pass->lblNextPass, nullptr);
    EXPECT_TRUE(pass->lblNextPass->isHidden());
    face_->runLoop.runFor(1.0);
    EXPECT_EQ(pass->lblTime->text(), "11\"");
    EXPECT_TRUE(pass->lblNextPass->isHidden());
    face_->runLoop.runFor(1.0);
    EXPECT_EQ(pass->lblTime->text(), "10\"");
    EXPECT_FALSE(pass->lblNextPass->isHidden());
    EXPECT_EQ(pass->lblNextPass->text(), "下一个 " + spaced(kCodeAfter));
    EXPECT_EQ(pass->lblPass->text(), spaced(kCodeBefore));
    for (int tick = 0; tick < 9; ++tick) {
        face_->runLoop.runFor(1.0);
        EXPECT_FALSE(pass->lblNextPass->isHidden()) << pass->lblTime->text();
    }
    EXPECT_EQ(pass->lblTime->text(), "1\"");
    // The step changes: the code shown next is the one that was announced, and it goes.
    face_->runLoop.runFor(1.0);
    EXPECT_EQ(pass->lblTime->text(), "60\"");
    EXPECT_EQ(pass->lblPass->text(), spaced(kCodeAfter));
    EXPECT_TRUE(pass->lblNextPass->isHidden());
}

TEST_F(PassScreenTest, TheNextCodeFollowsTheOffset) {
    // Offset 30: the step ends when the phone's clock is 30 s before the minute.
    clock_.set(kMinute - 39.75);  // corrected kMinute - 9.75: 10 s left
    // No tick is run in this test, so the ten-second rule has to hold for the first drawing too.
    auto* pass = launchBound(30);
    ASSERT_NE(pass, nullptr);
    EXPECT_FALSE(pass->lblNextPass->isHidden());
    EXPECT_EQ(pass->lblNextPass->text(), "下一个 " + spaced(kCodeAfter));
}

TEST_F(PassScreenTest, AnUnreadableSecretShowsNoNextCode) {
    // Ten seconds are left here, so with a readable secret the next code would be on screen.
    clock_.set(kMinute - 9.75);
    creds_.failReads = true;
    auto* pass = launchBound();
    ASSERT_NE(pass, nullptr);
    EXPECT_EQ(pass->lblPass->text(), spaced("------"));
    EXPECT_TRUE(pass->lblNextPass->isHidden());
}

// ---- the clock notice ---------------------------------------------------------------------

TEST_F(PassScreenTest, TheClockNoticeShowsAtFifteenSecondsNotAtFourteenUntilACalibration) {
    struct Row {
        std::int64_t ahead;  // the service's clock ahead of the corrected time
        bool shown;
    };
    for (const Row row : {Row{15, true}, Row{14, false}, Row{-15, true}, Row{-14, false}}) {
        SCOPED_TRACE(row.ahead);
        // Gives each row a fresh fixture, so one row's once-per-load check cannot affect the next.
        // GoogleTest itself calls SetUp before the body and TearDown after it, so tearing down
        // first keeps the calls paired.
        TearDown();
        SetUp();
        server_.on("GET", "/UtcNow/", [this, row](const test::RecordedRequest&) {
            test::Answer answer;
            answer.body = formatUtcTimestamp(static_cast<std::int64_t>(clock_.now()) + row.ahead);
            return answer;
        });
        clock_.set(kMinute - 20.0);  // whole seconds: the answer's difference is exact
        // Requests are compared with this count, not with zero, so the check does not depend on
        // whether the count starts again for each row.
        const std::size_t before = requestsTo("/UtcNow/");
        auto* pass = launchBound();
        ASSERT_NE(pass, nullptr);
        ASSERT_NE(pass->lblClockNotice, nullptr);
        EXPECT_TRUE(pass->lblClockNotice->isHidden());
        // No reachable report yet: no request.
        face_->runLoop.runFor(1.0);
        EXPECT_EQ(requestsTo("/UtcNow/"), before);
        // The first reachable report: one plain time request, and no more in this load.
        setNetwork(true);
        face_->runLoop.runFor(3.0);
        EXPECT_EQ(requestsTo("/UtcNow/"), before + 1);
        EXPECT_EQ(prefs_.getInteger("time"), 0);  // the check writes no offset
        EXPECT_EQ(pass->lblClockNotice->isHidden(), !row.shown);
        if (row.shown) {
            // One text serves both +15 and -15: the notice gives the size of the difference
            // without its sign.
            EXPECT_EQ(pass->lblClockNotice->text(), "本机时钟与服务相差 15 秒，点击“校准”即可修正");
            // 校准 fixes it: the notice goes with the successful calibration.
            pass->RefrestOtp(nullptr);
            EXPECT_EQ(shownAlert().title(), "校准成功");
            EXPECT_TRUE(pass->lblClockNotice->isHidden());
        }
    }
}

TEST_F(PassScreenTest, AKeptClockCheckShowsTheNoticeAtLoad) {
    // Written before the launch, so the notice comes from the stored result; no network is
    // reported and no tick is run. The difference of -180 appears as 180.
    ASSERT_TRUE(writeClockCheck(prefs_, ClockCheck{-180, 1766059100, false}));
    auto* pass = launchBound();
    ASSERT_NE(pass, nullptr);
    EXPECT_FALSE(pass->lblClockNotice->isHidden());
    EXPECT_EQ(pass->lblClockNotice->text(), "本机时钟与服务相差 180 秒，点击“校准”即可修正");
    // Building the text does not apply the 15-second limit; that decision is made elsewhere, so 7
    // still gives a full sentence.
    EXPECT_EQ(ZelPassViewController::clockNoticeText(7),
              "本机时钟与服务相差 7 秒，点击“校准”即可修正");
}

// ---- the update link ----------------------------------------------------------------------

TEST_F(PassScreenTest, UpdateOpensTheListingsOwnPageWhenTheStoreNamesOne) {
    // The listing's link points at the server that also acts as the store, so its host is the
    // store's own and it is opened in place of the link built from the store id. The version 0.0.1
    // raises the prompt just as 9.9.9 does in the other tests.
    server_.answer("GET", "/lookup", 200,
                   R"({"resultCount":1,"results":[{"version":"0.0.1",)"
                   R"("trackViewUrl":"http://)" +
                       server_.hostPort() + R"(/app/id1000000001"}]})");
    launchBound();
    ASSERT_TRUE(face_->alerts.tapTitled("更新"));
    ASSERT_EQ(face_->urls.opened().size(), 1u);
    EXPECT_EQ(face_->urls.opened()[0], "http://" + server_.hostPort() + "/app/id1000000001");
}

// The parameter is the link itself, placed into the JSON string without escaping, so a new value
// must not contain quotes or backslashes.
class UpdateLinkRefusedTest : public PassScreenTest,
                              public ::testing::WithParamInterface<const char*> {};

TEST_P(UpdateLinkRefusedTest, UpdateOpensNothingAndTheLogSaysWhy) {
    // Whoever can change the lookup answer (it may come over plain HTTP) must not choose the
    // page opened under a prompt that names the store.
    server_.answer("GET", "/lookup", 200,
                   std::string(R"({"resultCount":1,"results":[{"version":"0.0.1",)") +
                       R"("trackViewUrl":")" + GetParam() + R"("}]})");
    // Started before the launch, so it covers both the lookup and the tap.
    test::LogCapture log;
    launchBound();
    ASSERT_TRUE(face_->alerts.tapTitled("更新"));
    EXPECT_TRUE(face_->urls.opened().empty());
    EXPECT_TRUE(log.contains("nothing was opened"));
}

// The first link has the expected path on another host. The second merely begins with the loopback
// address, its host being the whole name up to the slash, so a comparison by prefix would accept
// it. The third has a scheme that is not a web one. Tests are named by index because links contain
// characters GoogleTest does not allow in names.
INSTANTIATE_TEST_SUITE_P(Links, UpdateLinkRefusedTest,
                         ::testing::Values("https://apps.example.com/app/id1000000001",
                                           "https://127.0.0.1.evil.example/", "zelpwn://x"),
                         [](const auto& row) { return "Link" + std::to_string(row.index); });

}  // namespace
}  // namespace zel
