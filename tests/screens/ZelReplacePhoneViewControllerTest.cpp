// The replace phone screen (tab 1 of the main tab view), on the headless face against a
// loopback service.
#include "screens/ZelReplacePhoneViewController.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/ProcessValues.h"
#include "screens/ZelBindPhoneViewController.h"
#include "screens/ZelPassViewController.h"
#include "service/MavTools.h"
#include "tests/screens/ActivationFixture.h"

namespace zel {
namespace {

namespace fx = test::fixtures;

// Serves both to open the screen and to check that a refused request leaves the user on it; an
// accepted binding moves to tab 0 instead.
constexpr std::size_t kReplaceTab = 1;

// Base of the tests here. The tests that need a running program start from
// launchAndOpenReplaceTab(), which leaves kPlain bound; they then type kOther, so a kept binding
// and a replaced one can be told apart by value.
class ReplaceScreenTest : public test::ActivationFixture {
protected:
    // Launches bound to kPlain with a persisted offset of 600 (the process-wide one stays 0:
    // nothing calibrates), then visits the replace tab, as a user does. Returns the screen
    // with its view loaded.
    ZelReplacePhoneViewController* launchAndOpenReplaceTab() {
        // The binding and the offset are stored before launch(), so the program finds both when it
        // starts.
        bind(fx::kPlain.phone, fx::kPlain.secret);
        EXPECT_TRUE(prefs_.setInteger("time", 600));
        launch();
        ui::TabBarController* tabs = mainView();
        EXPECT_NE(tabs, nullptr);
        // ASSERT macros need a function returning void, so this helper records the failure with
        // EXPECT and returns nullptr. Callers must check the result with ASSERT_NE before using
        // it.
        if (tabs == nullptr) {
            return nullptr;
        }
        auto* screen = tab<ZelReplacePhoneViewController>(kReplaceTab);
        EXPECT_NE(screen, nullptr);
        if (screen == nullptr) {
            return nullptr;
        }
        EXPECT_FALSE(screen->isViewLoaded()) << "the tab loads when first shown";
        // Drops what the launch recorded. It has to come before the tab is selected, because the
        // tests read the journal as what this screen did from its first loading on.
        journal_.clear();
        tabs->setSelectedIndex(kReplaceTab);
        EXPECT_TRUE(screen->isViewLoaded());
        EXPECT_NE(screen->txtPhone, nullptr);
        EXPECT_NE(screen->txtSecCode, nullptr);
        return screen;
    }
};

TEST_F(ReplaceScreenTest, LoadingShowsTheStoredNumberAndStartsMonitoringWithoutCalibrating) {
    auto* screen = launchAndOpenReplaceTab();
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->txtPhone->text(), fx::kPlain.phone);
    EXPECT_EQ(screen->txtSecCode->text(), "");
    // One more monitor; no time request, no store write.
    EXPECT_EQ(journal_.entries(), std::vector<std::string>{"monitor 127.0.0.1"});
    // The persisted offset is 600, so a 0 here shows that opening the screen neither calibrated
    // nor copied the stored value into the process.
    EXPECT_EQ(MavTools::getTimec(), 0);
    EXPECT_EQ(alertCount(), 0u);
}

// The screen with a form whose phone field has a text of its own, with "sn" as the row says:
// filled and monitored only when "sn" is a non-empty text.
TEST_F(ReplaceScreenTest, NoStoredNumberKeepsTheFormsTextAndStartsNoMonitor) {
    forms_.replacePhoneText = "form text";
    struct Row {
        const char* name;
        bool stored;
        std::string sn;
        std::string shown;
        bool monitors;
    };
    const Row rows[] = {
        {"absent", false, "", "form text", false},
        {"empty", true, "", "form text", false},
        {"one blank", true, " ", " ", true},
        {"number", true, fx::kOther.phone, fx::kOther.phone, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Removes the number left by the row before; otherwise the "absent" case would depend on
        // the order of the rows.
        prefs_.values.clear();
        if (row.stored) {
            ASSERT_TRUE(prefs_.setString("sn", row.sn));
        }
        journal_.clear();
        // Each row builds its own screen without launching the program, because the stored number
        // is read while the view loads and a loaded view would keep the earlier row's text.
        ZelReplacePhoneViewController screen;
        screen.loadViewIfNeeded();
        ASSERT_NE(screen.txtPhone, nullptr);
        EXPECT_EQ(screen.txtPhone->text(), row.shown);
        EXPECT_EQ(journal_.with("monitor").size(), row.monitors ? 1u : 0u);
        EXPECT_TRUE(journal_.with("GET").empty());
    }
}

// Every row of the screen's outcome table; the network state flag is set against the outcome
// to show that it is never read.
struct OutcomeRow {
    const char* name;
    const char* action;  // "btnSendCode" or "btnBindPhone"
    bool network;
    int status;         // the service's answer; 0: nothing listens
    const char* title;  // nullptr: no alert (store and tab 0)
    const char* message;
    const char* outcome;  // the outcome's name, as the command line maps it to an exit status
};

// GoogleTest finds this overload through the namespace of OutcomeRow, so it must stay beside the
// type. Failure messages then show the row's name instead of its raw bytes.
void PrintTo(const OutcomeRow& row, std::ostream* os) {
    *os << row.name;
}

class ReplaceScreenOutcomeTest : public ReplaceScreenTest,
                                 public ::testing::WithParamInterface<OutcomeRow> {};

// Drives one row through the button handler, then takes one of two paths: without a title it
// expects the new binding in the stores and tab 0, with a title it expects one alert and the old
// binding untouched.
TEST_P(ReplaceScreenOutcomeTest, ShowsItsAlertAndReplacesOnlyOnSuccess) {
    const OutcomeRow& row = GetParam();
    auto* screen = launchAndOpenReplaceTab();
    ASSERT_NE(screen, nullptr);
    fill(*screen, fx::kOther.phone, fx::kOther.secret);
    prepareOutcome(row.network, row.status);

    // The tap on the fake view's button, with the outcome told to the test.
    const bool isBind = std::string(row.action) == "btnBindPhone";
    // The handler is called directly rather than through tap(), since only the call can pass a
    // callback that receives the outcome. The text starts as "none", so a callback that is never
    // run fails the comparison.
    test::FakeReplaceView& view = test::viewOf(*screen);
    test::RecordingButton& button = isBind ? view.btnBindPhone : view.btnSendCode;
    std::string outcome = "none";
    if (isBind) {
        screen->btnBindPhone(&button, [&](BindOutcome o) { outcome = outcomeName(o); });
    } else {
        screen->btnSendCode(&button, [&](SendCodeOutcome o) { outcome = outcomeName(o); });
    }
    // Compared right after the call, without running the loop, so the request has to be complete
    // by the time the handler returns.
    EXPECT_EQ(outcome, row.outcome);
    // Every request disables its button until it is complete.
    EXPECT_EQ(button.enabledStates, (std::vector<bool>{false, true}));

    // The request goes out whatever the flag says.
    EXPECT_EQ(journal_.with(isBind ? "PUT activation" : "PUT code").size(),
              row.status != 0 ? 1u : 0u);
    // A row without a title is an accepted binding. The comparison of the writes includes their
    // order: the secret goes first and the number second, and nothing else may be written.
    if (row.title == nullptr) {
        EXPECT_EQ(alertCount(), 0u);
        const std::vector<std::string> writes = {"cred secr=x3y4z5", "pref sn=15800001111"};
        EXPECT_EQ(storeWrites(), writes);
        EXPECT_EQ(selectedTab(), 0u);
        EXPECT_EQ(screen->txtPhone->text(), fx::kOther.phone) << "the fields are not cleared";
        EXPECT_EQ(screen->txtSecCode->text(), fx::kOther.secret);
        return;
    }
    // A fatal failure inside a helper ends only the helper. This wrapper ends the test too, so the
    // checks below don't run after a missing or wrong alert.
    ASSERT_NO_FATAL_FAILURE(expectOneOkAlert(screen, row.title, row.message));
    EXPECT_EQ(selectedTab(), kReplaceTab);
    EXPECT_EQ(prefs_.getString("sn"), std::optional<std::string>(fx::kPlain.phone));
    EXPECT_EQ(creds_.items["secr"], fx::kPlain.secret) << "the previous binding stays";
    // Dismissing the alert must not navigate either, hence the second look at the selected tab.
    EXPECT_TRUE(face_->alerts.tapTitled("OK"));
    EXPECT_EQ(selectedTab(), kReplaceTab);
}

// The two actions accept different answers: 200 refuses a code request, which needs 202, but
// accepts a binding, as 201 does. In the accepted rows for 202 and 200 the network flag is clear,
// and in the refused rows with an answer it is set.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplaceScreenOutcomeTest,
    ::testing::Values(
        OutcomeRow{"SendAccepted202FlagClear", "btnSendCode", false, 202, "发送成功", "", "Sent"},
        OutcomeRow{"SendRefused200", "btnSendCode", true, 200, "发送失败", "", "Refused"},
        OutcomeRow{"SendRefused204", "btnSendCode", true, 204, "发送失败", "", "Refused"},
        OutcomeRow{"SendNoNetwork", "btnSendCode", false, 0, "发送失败", "", "Refused"},
        OutcomeRow{"BindRefused403", "btnBindPhone", true, 403, "验证失败", "请检查您的验证码！",
                   "Refused"},
        OutcomeRow{"BindRefused404", "btnBindPhone", true, 404, "验证失败", "请检查您的验证码！",
                   "Refused"},
        OutcomeRow{"BindNoNetwork", "btnBindPhone", false, 0, "验证失败", "请检查您的验证码！",
                   "Refused"},
        OutcomeRow{"BindAccepted200FlagClear", "btnBindPhone", false, 200, nullptr, "", "Bound"},
        OutcomeRow{"BindAccepted201", "btnBindPhone", true, 201, nullptr, "", "Bound"}),
    [](const ::testing::TestParamInfo<OutcomeRow>& param) {
        // The name becomes part of the test's name, so each row's name must be unique and made of
        // letters and digits only.
        return std::string(param.param.name);
    });

TEST_F(ReplaceScreenTest, ActivationCodeUsesTheProcessOffsetMinus60) {
    struct Row {
        const char* name;
        std::int32_t processOffset;
        const char* code;
    };
    // The persisted offset (600) signs the request but never enters the code.
    const Row rows[] = {
        {"no calibration in this process", 0, fx::kOther.atMinus60},
        {"calibrated 130 ahead", 130, fx::kOther.at70},
        {"offset wraps", std::numeric_limits<std::int32_t>::min() + 10, fx::kOther.atWrapped},
    };
    auto* screen = launchAndOpenReplaceTab();
    ASSERT_NE(screen, nullptr);
    fill(*screen, fx::kOther.phone, fx::kOther.secret);
    activationStatus = 403;  // stay on the tab
    std::int64_t second = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        process::setClockOffset(row.processOffset);
        server_.clearRequests();
        test::viewOf(*screen).btnBindPhone.tap();
        const auto puts = activationPuts();
        ASSERT_EQ(puts.size(), 1u);
        EXPECT_EQ(puts[0].target, activationTarget(fx::kEncrypted15800001111, row.code));
        // Each tap is signed in a second of its own: one that would repeat the last stamp
        // waits for the next second (still in the code's step).
        EXPECT_EQ(puts[0].header("TimeStamp"),
                  std::to_string(static_cast<std::int64_t>(fx::kNow) + 600 + second++));
    }
}

TEST_F(ReplaceScreenTest, SuccessReplacesTheBindingAndThePasswordScreenShowsItsCodes) {
    auto* screen = launchAndOpenReplaceTab();
    ASSERT_NE(screen, nullptr);
    // The password screen is fetched before the binding changes, so the check at the end reads the
    // label of the very screen that was showing the old binding's codes.
    auto* pass = tab<ZelPassViewController>(0);
    ASSERT_NE(pass, nullptr);
    ASSERT_NE(pass->lblPass, nullptr);
    fill(*screen, fx::kOther.phone, fx::kOther.secret);
    test::viewOf(*screen).btnBindPhone.tap();
    EXPECT_EQ(selectedTab(), 0u);
    EXPECT_EQ(prefs_.getString("sn"), std::optional<std::string>(fx::kOther.phone));
    EXPECT_EQ(creds_.items["secr"], fx::kOther.secret);
    // From its next refresh on, the password screen shows the new binding's code (persisted
    // offset 600 at 12:00:11; tests/tools/totp_reference.py).
    face_->runLoop.runFor(1.0);
    // The expected digits go through the screen's own updatePass(), so the comparison holds for
    // whatever layout it gives them.
    EXPECT_EQ(pass->lblPass->text(), ZelPassViewController::updatePass("173696"));
}

// When the request can't be built, the user sees the same alert as for a refused one, and neither
// the service nor the stores are touched.
TEST_F(ReplaceScreenTest, UnformableRequestsSendNothing) {
    auto* screen = launchAndOpenReplaceTab();
    ASSERT_NE(screen, nullptr);
    struct Row {
        const char* name;
        std::string phone;
        bool failCipher;
    };
    const Row rows[] = {
        {"48-byte phone text", std::string(48, '8'), false},
        {"phone cipher fails", fx::kOther.phone, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The optional lets only the rows that ask for it create the failing cipher, and its end
        // with the loop body keeps it from reaching the next row.
        std::optional<test::ScopedCipher> failing;
        if (row.failCipher) {
            failing.emplace();
        }
        fill(*screen, row.phone, fx::kOther.secret);
        server_.clearRequests();
        face_->alerts.clear();
        test::viewOf(*screen).btnBindPhone.tap();
        EXPECT_EQ(server_.requestCount(), 0u);
        ASSERT_NE(lastAlert(), nullptr);
        EXPECT_EQ(shownAlert().title(), "验证失败");
        EXPECT_EQ(shownAlert().message(), "请检查您的验证码！");
        EXPECT_TRUE(storeWrites().empty());
        EXPECT_EQ(selectedTab(), kReplaceTab);
    }
    // The code request of a failing cipher sends nothing either.
    const test::ScopedCipher failing;
    // The fields still hold the last row's valid number, so the cipher is the only reason left for
    // failing. The request count is still 0 from that row.
    face_->alerts.clear();
    test::viewOf(*screen).btnSendCode.tap();
    EXPECT_EQ(server_.requestCount(), 0u);
    ASSERT_NE(lastAlert(), nullptr);
    EXPECT_EQ(shownAlert().title(), "发送失败");
    EXPECT_EQ(shownAlert().message(), "");
}

TEST_F(ReplaceScreenTest, NeverShowsTheNetworkMessage) {
    auto* screen = launchAndOpenReplaceTab();
    ASSERT_NE(screen, nullptr);
    setNetwork(false);
    killService();
    test::FakeReplaceView& view = test::viewOf(*screen);
    // The code button comes twice, so a second attempt after a failed one is covered as well.
    for (test::RecordingButton* button :
         {&view.btnSendCode, &view.btnBindPhone, &view.btnSendCode}) {
        button->tap();
    }
    for (const ui::AlertView& alert : face_->alerts.shown()) {
        EXPECT_NE(alert.message(), "请检查您的网络连接！");
    }
    // Proves that the loop above had alerts to look at; with an empty list it would pass without
    // checking anything.
    EXPECT_EQ(alertCount(), 3u);
}

TEST_F(ReplaceScreenTest, EveryActionGivesUpTheKeyboard) {
    auto* screen = launchAndOpenReplaceTab();
    ASSERT_NE(screen, nullptr);
    // The bind button is used once for each field, so the screen must stay on its tab after the
    // first time.
    activationStatus = 403;
    test::FakeReplaceView& view = test::viewOf(*screen);
    const std::pair<const char*, ui::Control*> controls[] = {{"background", &view.background},
                                                             {"btnSendCode", &view.btnSendCode},
                                                             {"btnBindPhone", &view.btnBindPhone}};
    for (const auto& [name, control] : controls) {
        for (ui::TextField* field : {screen->txtPhone, screen->txtSecCode}) {
            SCOPED_TRACE(std::string(name) +
                         (field == screen->txtPhone ? " txtPhone" : " txtSecCode"));
            // Focus is given anew for each of the six pairs of control and field. Without it the
            // check for no first responder would pass even if the action did nothing.
            ASSERT_TRUE(field->becomeFirstResponder());
            control->sendActions();
            EXPECT_EQ(ui::TextField::currentFirstResponder(), nullptr);
        }
    }
}

TEST_F(ReplaceScreenTest, DiagnosticsCarryNoSecret) {
    // Capturing starts before the launch, so the messages of the start are searched too.
    test::LogCapture log;
    auto* screen = launchAndOpenReplaceTab();
    ASSERT_NE(screen, nullptr);
    fill(*screen, fx::kOther.phone, fx::kOther.secret);
    test::viewOf(*screen).btnSendCode.tap();
    test::viewOf(*screen).btnBindPhone.tap();
    // Reaching tab 0 shows that the binding went all the way through, so the log covers the
    // successful path including the storing.
    ASSERT_EQ(selectedTab(), 0u);
    // Besides the values, the list holds fragments of the request's path and parameters, so a
    // logged address is caught whatever number or code it carries.
    std::vector<std::string> secrets = {fx::kOther.secret, fx::kOther.atMinus60,
                                        fx::kEncrypted15800001111, "/v2/Activation/",
                                        "secret_key="};
    // The signatures are known only once the requests were made, so they are taken from what the
    // service received.
    for (const auto& put : activationPuts()) {
        secrets.push_back(put.header("sign"));
    }
    expectNoSecretIn(log, secrets);
}

TEST_F(ReplaceScreenTest, AcceptedActivationThatCannotBeSavedKeepsThePreviousBinding) {
    auto* screen = launchAndOpenReplaceTab();
    ASSERT_NE(screen, nullptr);
    fill(*screen, fx::kOther.phone, fx::kOther.secret);
    prepareOutcome(true, 200);
    // Set after the screen is open, when the first binding is already stored. The service still
    // accepts the activation, which leaves the failing store as the only obstacle.
    creds_.failWrites = true;
    test::viewOf(*screen).btnBindPhone.tap();
    ASSERT_EQ(alertCount(), 1u);
    EXPECT_EQ(shownAlert().title(), ZelBindPhoneViewController::kVerifyFailedTitle);
    EXPECT_EQ(shownAlert().message(), "验证码未能保存！");
    EXPECT_EQ(selectedTab(), kReplaceTab);
    // The secret is written before the number, so a failed secret must also hold back the number;
    // a new number beside the old secret would be a mixed binding.
    EXPECT_EQ(prefs_.getString("sn"), std::optional<std::string>(fx::kPlain.phone));
    EXPECT_EQ(creds_.items["secr"], fx::kPlain.secret);
}

}  // namespace
}  // namespace zel
