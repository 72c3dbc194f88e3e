#pragma once
// The screens that send the activation request, on the headless face against a loopback
// service: the screen fixture with its stores wrapped so that every write lands in one ordered
// journal, a reachability backend that records the monitors started (and never reports), and a
// service that answers the time request, the code request and the activation request with
// statuses the test chooses. Fixture values (encrypted phone numbers and codes) are in
// ActivationFixtures below.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/TokenStore.h"
#include "platform/Reachability.h"
#include "tests/screens/ScreenFixture.h"
#include "tests/support/FailingCipher.h"
#include "tests/support/FixedDevice.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RawHttpServer.h"

namespace zel::test {

// Ordered record of what the process did: store writes, monitors started, service requests.
class Journal {
public:
    void add(std::string entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> entries() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    // The entries that begin with `prefix`, in order.
    std::vector<std::string> with(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& e : entries()) {
            if (e.rfind(prefix, 0) == 0) {
                out.push_back(e);
            }
        }
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

// Forwards to `inner`; every write is journalled as "pref <key>=<value>" or "pref -<key>".
class RecordingPreferences final : public Preferences {
public:
    RecordingPreferences(Preferences& inner, Journal& journal) : inner_(inner), journal_(journal) {}
    std::optional<std::string> getString(const std::string& key) const override {
        return inner_.getString(key);
    }
    std::optional<std::int64_t> getInteger(const std::string& key) const override {
        return inner_.getInteger(key);
    }
    bool contains(const std::string& key) const override { return inner_.contains(key); }
    Status setString(const std::string& key, const std::string& value) override {
        journal_.add("pref " + key + "=" + value);
        return inner_.setString(key, value);
    }
    Status setInteger(const std::string& key, std::int64_t value) override {
        journal_.add("pref " + key + "=" + std::to_string(value));
        return inner_.setInteger(key, value);
    }
    Status remove(const std::string& key) override {
        journal_.add("pref -" + key);
        return inner_.remove(key);
    }

private:
    Preferences& inner_;
    Journal& journal_;
};

// Forwards to `inner`; every store is journalled as "cred <name>=<value>".
class RecordingCredentials final : public CredentialStore {
public:
    RecordingCredentials(CredentialStore& inner, Journal& journal)
        : inner_(inner), journal_(journal) {}
    Result<std::optional<std::string>> find(const std::string& name) override {
        return inner_.find(name);
    }
    Status store(const std::string& name, const std::string& value) override {
        journal_.add("cred " + name + "=" + value);
        return inner_.store(name, value);
    }

private:
    CredentialStore& inner_;
    Journal& journal_;
};

// Monitors that start and never report; each creation is journalled as "monitor <host>".
class RecordingReachability final : public ReachabilityBackend {
public:
    explicit RecordingReachability(Journal& journal) : journal_(journal) {}
    std::shared_ptr<ReachabilityMonitor> create(const std::string& host) override {
        journal_.add("monitor " + host);
        auto monitor = std::make_shared<Silent>();
        monitors_.push_back(monitor);
        return monitor;
    }

private:
    struct Silent final : ReachabilityMonitor {
        void setReachableCallback(Callback) override {}
        void setUnreachableCallback(Callback) override {}
        bool start() override { return true; }
    };
    Journal& journal_;
    std::vector<std::shared_ptr<ReachabilityMonitor>> monitors_;
};

namespace fixtures {

// The phone cipher under the default key and IV, computed with the openssl command line
// (`openssl enc -aes-256-cbc -K <key hex> -iv <iv hex> | base64 -w0`, then "+" -> "$",
// "/" -> "-").
inline constexpr const char* kEncrypted13912345678 = "0-vKMm6OVN8g-5gpuAKdjQ==";
inline constexpr const char* kEncrypted15800001111 = "3KU5WOhD5sEKAGiB-XNdow==";
inline constexpr const char* kEncryptedBlanks = "5ouyyuBHWvRAo3kd89VrrQ==";  // " 139 1234 5678 "
inline constexpr const char* kEncryptedEmpty = "7XPXu014q9LqQruvKEmnPQ==";
// 47 times "1": 48 bytes of cipher text, 64 characters, no line break.
inline constexpr const char* kEncrypted47Ones =
    "Jy60oCK-D$BN6yuQOFpxdg6TckrRpgjwCBm6DM$jEvMALQjt8gqh4Shoxn77LwQq";

// The phone clock of these tests: 2025-12-18 12:00:10 UTC.
inline constexpr double kNow = kMinute + 10.0;

// Token codes at kNow with the default token epoch, by the offset handed to the code
// derivation; computed with tests/tools/totp_reference.py (python3 hmac/hashlib).
struct Codes {
    const char* phone;
    const char* secret;
    const char* at10;       // offset 10: process offset 70 minus 60 (the step from kMinute)
    const char* atMinus60;  // offset -60: no calibration (the step before kMinute)
    const char* at70;       // offset 70: the current step, not the previous one
    const char* at540;      // offset 540: a persisted offset of 600 minus 60
    const char* atWrapped;  // offset 2147483598: INT32_MIN + 10 minus 60, wrapped
};
inline constexpr Codes kPlain{"13912345678", "k9Q2x7", "887364", "960786",
                              "119697",      "910339", "300725"};
inline constexpr Codes kBlanks{" 139 1234 5678 ", "k9 Q2",  "198558", "972130",
                               "277725",          "880089", "967708"};
inline constexpr Codes kEmpty{"", "", "499144", "116112", "532796", "142457", "051397"};
inline constexpr Codes kOther{"15800001111", "x3y4z5", "560832", "494371",
                              "580467",      "156892", "455097"};

}  // namespace fixtures

class ActivationFixture : public ScreenFixture {
protected:
    void SetUp() override {
        ScreenFixture::SetUp();
        clock_.set(fixtures::kNow);
        Platform p = platform();
        p.preferences = &recordingPrefs_;
        p.credentials = &recordingCreds_;
        p.reachability = &reachability_;
        p.device = &deviceInfo_;
        recording_.emplace(p);

        // The time request: 12:01:20, 70 seconds ahead of the phone.
        server_.on("GET", "/UtcNow/", [this](const RecordedRequest&) {
            journal_.add("GET /UtcNow/");
            return status(200, "2025-12-18 12:01:20");
        });
        // The code request has no comma in its path; the activation request has one.
        server_.on("PUT", "/v2/Activation/[^,]*", [this](const RecordedRequest&) {
            journal_.add("PUT code");
            return status(sendStatus);
        });
        server_.on("PUT", "/v2/Activation/[^,]*,[^,]*/", [this](const RecordedRequest&) {
            journal_.add("PUT activation");
            return status(activationStatus);
        });
    }
    static Answer status(int code, std::string body = "") {
        Answer a;
        a.status = code;
        a.body = std::move(body);
        return a;
    }
    void TearDown() override {
        recording_.reset();
        ScreenFixture::TearDown();
    }

    // The PUT requests whose path starts with "/v2/Activation/".
    std::vector<RecordedRequest> activationPuts() const {
        std::vector<RecordedRequest> out;
        for (const auto& r : server_.requests()) {
            if (r.method == "PUT" && r.path.rfind("/v2/Activation/", 0) == 0) {
                out.push_back(r);
            }
        }
        return out;
    }
    // The journalled store writes ("pref ..." and "cred ..."), in order.
    std::vector<std::string> storeWrites() const {
        std::vector<std::string> out;
        for (const auto& e : journal_.entries()) {
            if (e.rfind("pref ", 0) == 0 || e.rfind("cred ", 0) == 0) {
                out.push_back(e);
            }
        }
        return out;
    }
    // Points the service host at a port where nothing listens.
    void killService() { settings_.serviceHost = deadPort_.host(); }

    std::size_t alertCount() const { return face_->alerts.shown().size(); }

    // Types the phone number and the verification code into a screen's two fields.
    template <class Screen>
    static void fill(Screen& screen, const std::string& phone, const std::string& code) {
        screen.txtPhone->setText(phone);
        screen.txtSecCode->setText(code);
    }
    // The activation request's target for the fixture's device (model and system version).
    static std::string activationTarget(const std::string& encrypted, const std::string& code) {
        return "/v2/Activation/" + encrypted + "," + code +
               "/?device=ios&platform=ios&model=Virtual__Machine_X&version=12.1";
    }
    // Exactly one alert was shown, with this title and message, one "OK" button and the screen
    // as its delegate, and nothing was stored. Call through ASSERT_NO_FATAL_FAILURE.
    void expectOneOkAlert(const ui::AlertViewDelegate* screen, const std::string& title,
                          const std::string& message) const {
        ASSERT_EQ(alertCount(), 1u);
        const ui::AlertView* alert = lastAlert();
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->title(), title);
        EXPECT_EQ(alert->message(), message);
        EXPECT_EQ(alert->buttonTitles(), std::vector<std::string>{"OK"});
        EXPECT_EQ(alert->delegate(), screen);
        EXPECT_TRUE(storeWrites().empty());
    }
    // The state of one outcome row before its tap: the network state flag, the service's
    // answer to both requests (0: nothing listens), and an empty journal.
    void prepareOutcome(bool network, int answer) {
        setNetwork(network);
        sendStatus = answer;
        activationStatus = answer;
        if (answer == 0) {
            killService();
        }
        journal_.clear();
    }
    // No captured log line holds any of `secrets`.
    static void expectNoSecretIn(const LogCapture& log, const std::vector<std::string>& secrets) {
        for (const std::string& line : log.lines()) {
            for (const std::string& secret : secrets) {
                EXPECT_EQ(line.find(secret), std::string::npos)
                    << "log line holds a secret: " << line;
            }
        }
    }

    int sendStatus = 202;
    int activationStatus = 200;
    Journal journal_;
    RecordingPreferences recordingPrefs_{prefs_, journal_};
    RecordingCredentials recordingCreds_{creds_, journal_};
    RecordingReachability reachability_{journal_};
    // Two blanks in a row and one more: each becomes "_".
    FixedDevice deviceInfo_{DeviceInfo{"Virtual  Machine X", "12.1"}};
    std::optional<ScopedPlatform> recording_;
};

}  // namespace zel::test
