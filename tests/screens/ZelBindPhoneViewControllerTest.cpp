// The bind phone screen on the headless face against a loopback service.
#include "screens/ZelBindPhoneViewController.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/ProcessValues.h"
#include "platform/Crypto.h"
#include "screens/ZelPassViewController.h"
#include "service/MavTools.h"
#include "tests/screens/ActivationFixture.h"
#include "tests/support/FixedDevice.h"

namespace zel {
namespace {

namespace fx = test::fixtures;

class BindScreenTest : public test::ActivationFixture {
protected:
    // Launches unbound: the bind phone screen stays the root and has loaded (monitor and
    // calibration done).
    ZelBindPhoneViewController* launchUnbound() {
        // EXPECT is used here and not ASSERT, because GoogleTest's fatal assertions need a
        // function that returns void. The result can therefore be nullptr, and the calling test
        // has to assert on it before using the screen.
        launch();
        auto* screen = dynamic_cast<ZelBindPhoneViewController*>(root());
        EXPECT_NE(screen, nullptr);
        if (screen != nullptr) {
            EXPECT_NE(screen->txtPhone, nullptr);
            EXPECT_NE(screen->txtSecCode, nullptr);
        }
        journal_.clear();  // what loading did is the loading test's matter
        return screen;
    }
};

// The journal puts monitor starts, requests and store writes in one sequence, so comparing it as a
// whole pins the order across all three and also fails on an extra entry.
TEST_F(BindScreenTest, LoadingStartsMonitoringThenCalibratesWithoutAskingTheFlag) {
    ASSERT_NE(dynamic_cast<ZelBindPhoneViewController*>(launch()), nullptr);
    // The flag is still clear (the monitor never reported), and calibration ran anyway.
    EXPECT_FALSE(MavTools::NetState());
    // After the offset, the clock check the calibration corrected (70 s, at the phone's time).
    const std::vector<std::string> expected = {"monitor 127.0.0.1",
                                               "GET /UtcNow/",
                                               "pref time=70",
                                               "pref clock_calibrated=0",
                                               "pref clock_difference=70",
                                               "pref clock_measured_at=1766059210",
                                               "pref clock_calibrated=1"};
    // clock_calibrated goes to 0 before the difference and the time of measurement are written,
    // and to 1 after them. A write that stops midway therefore leaves the flag at 0 beside values
    // that may not belong together.
    EXPECT_EQ(journal_.entries(), expected);
    // The process-wide offset has to agree with the persisted "time" written above.
    EXPECT_EQ(MavTools::getTimec(), 70);
    EXPECT_EQ(alertCount(), 0u);
}

// The service is killed before the launch because calibration runs while the view loads. The
// offset then keeps its starting value of 0, monitoring has still begun, and the user sees no
// alert.
TEST_F(BindScreenTest, FailedCalibrationDoesNotStopTheScreen) {
    killService();
    auto* screen = dynamic_cast<ZelBindPhoneViewController*>(launch());
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(MavTools::getTimec(), 0);
    EXPECT_EQ(journal_.with("monitor"), std::vector<std::string>{"monitor 127.0.0.1"});
    EXPECT_TRUE(screen->isViewLoaded());
    EXPECT_EQ(alertCount(), 0u);
}

// Every row of the screen's outcome table.
struct OutcomeRow {
    const char* name;
    const char* action;  // "BtnSendCode" or "BtnBindPhone"
    bool network;        // the network state flag at the tap
    int status;          // the service's answer; 0: nothing listens
    const char* title;   // nullptr: no alert (store and segue)
    // Compared exactly when there is a title, so "" there means an alert without a message. Not
    // looked at when title is nullptr.
    const char* message;
    // True when the action tries to send. The rows with status 0 have it true as well, although no
    // PUT can be recorded for them.
    bool requestSent;
    const char* outcome;  // the outcome's name, as the command line maps it to an exit status
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// OutcomeRow. Without it a failing row would be printed as raw bytes.
void PrintTo(const OutcomeRow& row, std::ostream* os) {
    *os << row.name;
}

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring a second Test base.
class BindScreenOutcomeTest : public BindScreenTest,
                              public ::testing::WithParamInterface<OutcomeRow> {};

// One body serves both buttons. The rows differ in the state of the network flag and in the
// service's answer, and from these follow the outcome, the button's states, the requests, the
// alert and the stores. Success leaves by the early return, and what comes after it holds for
// failures.
TEST_P(BindScreenOutcomeTest, ShowsItsAlertAndStoresOnlyOnSuccess) {
    const OutcomeRow& row = GetParam();
    auto* screen = launchUnbound();
    ASSERT_NE(screen, nullptr);
    fill(*screen, fx::kPlain.phone, fx::kPlain.secret);
    // Set after the launch, so that the row's status or silent service does not touch the time
    // request made while the view loads.
    prepareOutcome(row.network, row.status);
    // Counted after loading, whose own time request would otherwise be taken for one made by the
    // tap.
    const std::size_t requestsBefore = server_.requestCount();

    // The tap on the fake view's button, with the outcome told to the test.
    const bool isBind = std::string(row.action) == "BtnBindPhone";
    // The action is called directly with the button as its sender, since tap() has no place for
    // the outcome callback. The text "none" survives if the callback has not run by the time the
    // action returns, and the comparison below then fails.
    test::FakeBindView& view = test::viewOf(*screen);
    test::RecordingButton& button = isBind ? view.BtnBindPhone : view.BtnSendCode;
    std::string outcome = "none";
    if (isBind) {
        screen->BtnBindPhone(&button, [&](BindOutcome o) { outcome = outcomeName(o); });
    } else {
        screen->BtnSendCode(&button, [&](SendCodeOutcome o) { outcome = outcomeName(o); });
    }
    EXPECT_EQ(outcome, row.outcome);
    // A request disables its button until it is complete; with the flag clear none is made.
    const std::vector<bool> states =
        row.network ? std::vector<bool>{false, true} : std::vector<bool>{};
    EXPECT_EQ(button.enabledStates, states);
    EXPECT_TRUE(button.isEnabled());

    // A PUT is expected when the action sends and something listens. BindRefused403 gives 1;
    // BindNoAnswer gives 0, because its status is 0 and nobody is there to record the request;
    // BindNetworkClear gives 0, because nothing is sent.
    const std::size_t puts = journal_.with(isBind ? "PUT activation" : "PUT code").size();
    EXPECT_EQ(puts, row.requestSent && row.status != 0 ? 1u : 0u);
    // The total is compared here, not the activation PUTs alone, so a request to another path
    // would be noticed too.
    if (!row.requestSent) {
        EXPECT_EQ(server_.requestCount(), requestsBefore);
    }
    if (row.title == nullptr) {
        EXPECT_EQ(alertCount(), 0u);
        // The code goes to the credential store before the phone number goes to the preferences.
        // The comparison covers the order as well as the values.
        const std::vector<std::string> writes = {"cred secr=k9Q2x7", "pref sn=13912345678"};
        EXPECT_EQ(storeWrites(), writes);
        ASSERT_NE(mainView(), nullptr) << "the segue jump2main was not followed";
        return;
    }
    // A fatal failure inside the helper ends only the helper. The wrapper ends this test too, so
    // the lines below do not run on an alert that is missing or wrong.
    ASSERT_NO_FATAL_FAILURE(expectOneOkAlert(screen, row.title, row.message));
    EXPECT_EQ(root(), screen) << "a failure leaves the screen";
    // Both fields keep what was typed, so the user can correct it and try again without entering
    // everything anew.
    EXPECT_EQ(screen->txtPhone->text(), fx::kPlain.phone);
    EXPECT_EQ(screen->txtSecCode->text(), fx::kPlain.secret);
    // Closing the alert changes nothing.
    EXPECT_TRUE(face_->alerts.tapTitled("OK"));
    EXPECT_EQ(root(), screen);
    EXPECT_TRUE(storeWrites().empty());
}

// The rows with the flag clear carry a status that would otherwise succeed, 202 for the code
// request and 200 for the binding, so only the flag can explain their failure. The two buttons
// judge answers differently: a code request counts 200 as refused and 202 as sent, while a binding
// accepts 200, 202 and 299 and refuses 300.
INSTANTIATE_TEST_SUITE_P(
    Table, BindScreenOutcomeTest,
    ::testing::Values(
        OutcomeRow{"SendNetworkClear", "BtnSendCode", false, 202, "发送失败",
                   "请检查您的网络连接！", false, "NoNetwork"},
        OutcomeRow{"SendAccepted202", "BtnSendCode", true, 202, "发送成功", "", true, "Sent"},
        OutcomeRow{"SendRefused200", "BtnSendCode", true, 200, "发送失败", "", true, "Refused"},
        OutcomeRow{"SendRefused500", "BtnSendCode", true, 500, "发送失败", "", true, "Refused"},
        OutcomeRow{"SendNoAnswer", "BtnSendCode", true, 0, "发送失败", "", true, "Refused"},
        OutcomeRow{"BindNetworkClear", "BtnBindPhone", false, 200, "验证失败",
                   "请检查您的网络连接！", false, "NoNetwork"},
        OutcomeRow{"BindRefused403", "BtnBindPhone", true, 403, "验证失败", "请检查您的验证码！",
                   true, "Refused"},
        OutcomeRow{"BindRefused300", "BtnBindPhone", true, 300, "验证失败", "请检查您的验证码！",
                   true, "Refused"},
        OutcomeRow{"BindRefused500", "BtnBindPhone", true, 500, "验证失败", "请检查您的验证码！",
                   true, "Refused"},
        OutcomeRow{"BindNoAnswer", "BtnBindPhone", true, 0, "验证失败", "请检查您的验证码！", true,
                   "Refused"},
        OutcomeRow{"BindAccepted200", "BtnBindPhone", true, 200, nullptr, "", true, "Bound"},
        OutcomeRow{"BindAccepted202", "BtnBindPhone", true, 202, nullptr, "", true, "Bound"},
        OutcomeRow{"BindAccepted299", "BtnBindPhone", true, 299, nullptr, "", true, "Bound"}),
    [](const ::testing::TestParamInfo<OutcomeRow>& param) {
        // The row's name becomes part of the test's name. GoogleTest requires it to be unique in
        // the suite and made of letters, digits and underscores.
        return std::string(param.param.name);
    });

TEST_F(BindScreenTest, AlertMessagesEndInTheFullWidthExclamationMark) {
    const std::string fullWidth = "\xEF\xBC\x81";  // U+FF01
    for (const char* message : {ZelBindPhoneViewController::kCheckNetworkMessage,
                                ZelBindPhoneViewController::kCheckCodeMessage}) {
        const std::string text = message;
        // Without this check a shorter text would make the subtraction in the next line wrap
        // round, since sizes are unsigned.
        ASSERT_GE(text.size(), fullWidth.size());
        EXPECT_EQ(text.substr(text.size() - fullWidth.size()), fullWidth) << text;
        // Searching for one byte is enough in UTF-8: the bytes of a multi-byte character are all
        // 0x80 or above, so an ASCII "!" cannot be found inside one.
        EXPECT_EQ(text.find('!'), std::string::npos) << text;
    }
}

TEST_F(BindScreenTest, ActivationUrlCarriesCipherCodeOfThePreviousStepModelAndVersion) {
    struct Row {
        const char* name;
        fx::Codes codes;
        const char* encrypted;
    };
    const Row rows[] = {
        {"plain", fx::kPlain, fx::kEncrypted13912345678},
        {"blanks kept", fx::kBlanks, fx::kEncryptedBlanks},
        {"empty fields", fx::kEmpty, fx::kEncryptedEmpty},
    };
    auto* screen = launchUnbound();
    ASSERT_NE(screen, nullptr);
    ASSERT_EQ(MavTools::getTimec(), 70);
    // A persisted offset that differs from the process-wide one: the code must not use it,
    // the signature must.
    ASSERT_TRUE(prefs_.setInteger("time", 600));
    setNetwork(true);
    activationStatus = 403;  // keep the screen for the next row
    std::int64_t second = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server_.clearRequests();
        fill(*screen, row.codes.phone, row.codes.secret);
        test::viewOf(*screen).BtnBindPhone.tap();
        const auto puts = activationPuts();
        ASSERT_EQ(puts.size(), 1u);
        const std::string target = activationTarget(row.encrypted, row.codes.at10);
        EXPECT_EQ(puts[0].target, target);
        EXPECT_EQ(puts[0].body, "");
        // "TimeStamp" and "sign" over the whole URL text, with the persisted offset; each tap
        // in a second of its own, as one that would repeat the last stamp waits for the next.
        const std::string timestamp =
            std::to_string(static_cast<std::int64_t>(fx::kNow) + 600 + second++);
        EXPECT_EQ(puts[0].header("TimeStamp"), timestamp);
        const std::string url = "http://" + server_.hostPort() + target;
        const std::string signInput = settings_.signingPrefix + timestamp + url;
        EXPECT_EQ(puts[0].header("sign"), crypto::toHex(crypto::md5(crypto::bytesOf(signInput))));
    }
}

TEST_F(BindScreenTest, SuccessStoresTheTextsAsTypedThenShowsTheirCodes) {
    // A blank-padded phone number and code are stored exactly as typed: the code first, so
    // that a credential store that refuses it leaves the earlier binding whole.
    auto* screen = launchUnbound();
    ASSERT_NE(screen, nullptr);
    setNetwork(true);
    fill(*screen, fx::kBlanks.phone, fx::kBlanks.secret);
    journal_.clear();
    test::viewOf(*screen).BtnBindPhone.tap();
    const std::vector<std::string> writes = {"cred secr=k9 Q2", "pref sn= 139 1234 5678 "};
    // The blanks at both ends of the phone number and inside both texts are still there: nothing
    // is trimmed on the way to the stores.
    EXPECT_EQ(storeWrites(), writes);
    EXPECT_EQ(alertCount(), 0u);
    // The segue came after the stores: the password screen it shows reads the new binding.
    auto* pass = tab<ZelPassViewController>(0);
    ASSERT_NE(pass, nullptr);
    ASSERT_NE(pass->lblPass, nullptr);
    // The password screen shows the code for the full offset of 70. The step back of 60 seconds
    // belongs to the activation request alone, so this code is at70 and not at10.
    EXPECT_EQ(pass->lblPass->text(), ZelPassViewController::updatePass(fx::kBlanks.at70));
    const std::vector<std::string> order = journal_.entries();
    // At least three, not exactly three, because the screen that is shown next may add entries of
    // its own. The check also guards the indexing below.
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order[0], "PUT activation");
    EXPECT_EQ(order[1], "cred secr=k9 Q2");
    EXPECT_EQ(order[2], "pref sn= 139 1234 5678 ");
}

TEST_F(BindScreenTest, AcceptedActivationThatCannotBeSavedStaysWithItsAlert) {
    auto* screen = launchUnbound();
    ASSERT_NE(screen, nullptr);
    setNetwork(true);
    fill(*screen, fx::kBlanks.phone, fx::kBlanks.secret);
    // Switched on after the screen is up, so the service accepts the activation and only the
    // saving fails.
    creds_.failWrites = true;
    test::viewOf(*screen).BtnBindPhone.tap();
    ASSERT_EQ(alertCount(), 1u);
    EXPECT_EQ(shownAlert().title(), ZelBindPhoneViewController::kVerifyFailedTitle);
    EXPECT_EQ(shownAlert().message(), "验证码未能保存！");
    // The credential write comes first, and its failure ends the sequence before the phone number
    // is written. With the opposite order a new number would be left beside an old code.
    EXPECT_FALSE(prefs_.contains("sn"));
    // tab() gives nullptr when the root is not the tab view, so this shows that the bind screen
    // was not replaced.
    EXPECT_EQ(tab<ZelPassViewController>(0), nullptr) << "no segue";
}

// The screen does no checking of its own for empty input: both requests go out, and an accepted
// binding stores two empty texts and follows the segue like any other.
TEST_F(BindScreenTest, EmptyFieldsAreSentAndStored) {
    auto* screen = launchUnbound();
    ASSERT_NE(screen, nullptr);
    setNetwork(true);
    fill(*screen, "", "");
    test::viewOf(*screen).BtnSendCode.tap();
    ASSERT_EQ(activationPuts().size(), 1u);
    // The whole target is compared: a code request ends at the encrypted phone, without the comma,
    // code and query that the binding adds.
    EXPECT_EQ(activationPuts()[0].target, std::string("/v2/Activation/") + fx::kEncryptedEmpty);
    EXPECT_EQ(shownAlert().title(), "发送成功");
    EXPECT_TRUE(storeWrites().empty()) << "a code request stores nothing";

    test::viewOf(*screen).BtnBindPhone.tap();
    ASSERT_EQ(activationPuts().size(), 2u);
    EXPECT_EQ(activationPuts()[1].target, activationTarget(fx::kEncryptedEmpty, fx::kEmpty.at10));
    const std::vector<std::string> writes = {"cred secr=", "pref sn="};
    EXPECT_EQ(storeWrites(), writes);
    EXPECT_NE(mainView(), nullptr);
}

// The limit is counted in bytes of the phone text, not in characters. With 47 bytes the request
// goes out; from 48 on the tap fails before anything is sent, with the same alert as a refused
// code.
TEST_F(BindScreenTest, PhoneTextOf48BytesSendsNothing) {
    auto* screen = launchUnbound();
    ASSERT_NE(screen, nullptr);
    setNetwork(true);
    // 47 bytes still make a URL without a line break.
    fill(*screen, std::string(47, '1'), "k9Q2x7");
    // A refusal keeps the bind screen as the root, so the rows below can use it again.
    activationStatus = 403;
    test::viewOf(*screen).BtnBindPhone.tap();
    // The length 15 + 64 + 1 is "/v2/Activation/", the encrypted phone and the comma after it.
    // Finding the comma in that place shows that the encrypted text is 64 characters long.
    ASSERT_EQ(activationPuts().size(), 1u);
    EXPECT_EQ(activationPuts()[0].path.substr(0, 15 + 64 + 1),
              std::string("/v2/Activation/") + fx::kEncrypted47Ones + ",");

    struct Row {
        const char* name;
        std::string phone;
    };
    // The second row has 16 characters of three bytes each, 48 bytes in all. A limit counted in
    // characters would let it through.
    const Row rows[] = {
        {"48 ASCII bytes", std::string(48, '1')},
        {"16 three-byte characters",
         [] {
             std::string s;
             for (int i = 0; i < 16; ++i) {
                 s += "\xE6\x89\x8B";  // U+624B
             }
             return s;
         }()},
        {"95 bytes", std::string(95, '9')},
    };
    // The service would now accept, so a request that got out would store the binding and replace
    // the root, and the checks at the end of the loop would fail.
    activationStatus = 200;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server_.clearRequests();
        // Cleared so that lastAlert() below cannot find the alert of the row before.
        face_->alerts.clear();
        fill(*screen, row.phone, "k9Q2x7");
        test::viewOf(*screen).BtnBindPhone.tap();
        EXPECT_EQ(server_.requestCount(), 0u);
        ASSERT_NE(lastAlert(), nullptr);
        EXPECT_EQ(shownAlert().title(), "验证失败");
        EXPECT_EQ(shownAlert().message(), "请检查您的验证码！");
        EXPECT_TRUE(storeWrites().empty());
        EXPECT_EQ(root(), screen);
    }
}

TEST_F(BindScreenTest, SystemVersionThatNoUrlTakesSendsNothing) {
    // Put in place before the launch. The version holds a blank, and unlike a blank in the model
    // it is not turned into an underscore, so no valid URL can be made.
    deviceInfo_ = FixedDevice{DeviceInfo{"PC", "12 beta"}};
    auto* screen = launchUnbound();
    ASSERT_NE(screen, nullptr);
    setNetwork(true);
    fill(*screen, fx::kPlain.phone, fx::kPlain.secret);
    server_.clearRequests();
    test::viewOf(*screen).BtnBindPhone.tap();
    EXPECT_EQ(server_.requestCount(), 0u);
    ASSERT_NE(lastAlert(), nullptr);
    EXPECT_EQ(shownAlert().message(), "请检查您的验证码！");
    EXPECT_TRUE(storeWrites().empty());
}

TEST_F(BindScreenTest, FailingPhoneCipherSendsNoRequestAndFails) {
    auto* screen = launchUnbound();
    ASSERT_NE(screen, nullptr);
    setNetwork(true);
    fill(*screen, fx::kPlain.phone, fx::kPlain.secret);
    // The failing cipher stays in place until the end of the test, so both taps below meet it.
    const test::ScopedCipher failing;
    server_.clearRequests();
    test::LogCapture log;

    test::viewOf(*screen).BtnBindPhone.tap();
    EXPECT_EQ(server_.requestCount(), 0u);
    ASSERT_NE(lastAlert(), nullptr);
    EXPECT_EQ(shownAlert().title(), "验证失败");
    EXPECT_EQ(shownAlert().message(), "请检查您的验证码！");

    test::viewOf(*screen).BtnSendCode.tap();
    EXPECT_EQ(server_.requestCount(), 0u);
    // Each button reports the cipher failure just as it reports a refusal: the binding with its
    // message about the code, the code request with a title and no message.
    EXPECT_EQ(shownAlert().title(), "发送失败");
    EXPECT_EQ(shownAlert().message(), "");
    EXPECT_TRUE(storeWrites().empty());
    // One line for each of the two taps.
    EXPECT_EQ(log.count("[ERROR] failed to encrypt|CCCryptoStatus: -4301"), 2u);
    EXPECT_TRUE(log.contains("no activation request"));
}

TEST_F(BindScreenTest, DiagnosticsCarryNoSecret) {
    // Capturing starts before the launch, so what loading logs is searched as well.
    test::LogCapture log;
    auto* screen = launchUnbound();
    ASSERT_NE(screen, nullptr);
    setNetwork(true);
    fill(*screen, fx::kPlain.phone, fx::kPlain.secret);
    test::viewOf(*screen).BtnSendCode.tap();
    // Refused first and accepted second, so the log covers both paths. The other order would leave
    // the screen before the refusal could be tried.
    activationStatus = 403;
    test::viewOf(*screen).BtnBindPhone.tap();
    activationStatus = 200;
    test::viewOf(*screen).BtnBindPhone.tap();
    ASSERT_NE(mainView(), nullptr);
    const auto puts = activationPuts();
    ASSERT_EQ(puts.size(), 3u);
    // Besides the typed code, the list holds what is derived from it or from the phone number: the
    // activation code, the encrypted phone, the URL path that carries them and the seed text.
    std::vector<std::string> secrets = {fx::kPlain.secret, fx::kPlain.at10,
                                        fx::kEncrypted13912345678, "/v2/Activation/",
                                        "sn=13912345678&secret_key="};
    // The signatures depend on the time and the URL of each request, so they are taken from the
    // recorded PUTs once these have been made.
    for (const auto& put : puts) {
        secrets.push_back(put.header("sign"));
    }
    expectNoSecretIn(log, secrets);
}

TEST_F(BindScreenTest, EveryActionGivesUpTheKeyboard) {
    auto* screen = launchUnbound();
    ASSERT_NE(screen, nullptr);
    struct Row {
        const char* action;
        bool network;
    };
    test::FakeBindView& view = test::viewOf(*screen);
    // The sending actions appear with the flag clear and with it set, because they end early
    // without a network and the keyboard has to go in that case too.
    const Row rows[] = {{"backHidePad", false},
                        {"BtnSendCode", false},
                        {"BtnSendCode", true},
                        {"BtnBindPhone", false},
                        {"BtnBindPhone", true}};
    auto control = [&view](const std::string& action) -> ui::Control& {
        if (action == "backHidePad") {
            return view.background;
        }
        return action == "BtnSendCode" ? static_cast<ui::Control&>(view.BtnSendCode)
                                       : view.BtnBindPhone;
    };
    // An accepted binding would take the screen away while later rows still need it.
    activationStatus = 403;
    for (const Row& row : rows) {
        // Both fields are tried for each row, ten cases in all, since an action that gave up only
        // one of them would pass with the other.
        for (ui::TextField* field : {screen->txtPhone, screen->txtSecCode}) {
            SCOPED_TRACE(std::string(row.action) +
                         (field == screen->txtPhone ? " txtPhone" : " txtSecCode"));
            setNetwork(row.network);
            ASSERT_TRUE(field->becomeFirstResponder());
            control(row.action).sendActions();
            EXPECT_EQ(ui::TextField::currentFirstResponder(), nullptr);
        }
    }
}

TEST_F(BindScreenTest, HidePadLeavesAFieldOfAnotherScreenAlone) {
    auto* screen = launchUnbound();
    ASSERT_NE(screen, nullptr);
    ui::TextField other;  // a field of another screen
    ASSERT_TRUE(other.becomeFirstResponder());
    // hidePad() may give up only the fields of its own screen. Clearing whichever field is current
    // would take the keyboard from another screen.
    screen->hidePad();
    EXPECT_EQ(ui::TextField::currentFirstResponder(), &other);
    // The first responder is shared by the whole process, so the test gives it up before the local
    // field goes out of scope.
    ASSERT_TRUE(other.resignFirstResponder());
}

TEST_F(BindScreenTest, TheCodeRequestCanBeRepeatedAndStoresNothing) {
    auto* screen = launchUnbound();
    ASSERT_NE(screen, nullptr);
    setNetwork(true);
    fill(*screen, fx::kOther.phone, fx::kOther.secret);
    for (int i = 0; i < 3; ++i) {
        test::viewOf(*screen).BtnSendCode.tap();
    }
    EXPECT_EQ(journal_.with("PUT code").size(), 3u);
    // The alerts are not closed between the taps, so an open one does not block the next request.
    EXPECT_EQ(alertCount(), 3u);
    EXPECT_TRUE(storeWrites().empty());
    EXPECT_EQ(screen->txtPhone->text(), fx::kOther.phone);
    EXPECT_EQ(screen->txtSecCode->text(), fx::kOther.secret);
    // The encrypted phone is the same in all three requests: encrypting the same number again
    // gives the same text, with nothing random in it.
    for (const auto& put : activationPuts()) {
        EXPECT_EQ(put.target, std::string("/v2/Activation/") + fx::kEncrypted15800001111);
    }
}

}  // namespace
}  // namespace zel
