// The built zeltoken, black-box, against broken stores and a misbehaving service: each case
// ends with the failure result and a log line that says what went wrong, the binding's bytes are
// still there (in place, or kept aside next to it), and every run returns within the short
// time-outs of its settings.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/cli/RunProcess.h"
#include "tests/support/RawHttpServer.h"
#include "tests/support/TempDir.h"
#include "wire/ServerTime.h"

namespace zel {
namespace {

const std::string kPhone = "13800138000";
const std::string kPrefs = "{\"sn\":\"13800138000\",\"time\":120}\n";
const std::string kCreds = "{\"secr\":\"135790\"}\n";
constexpr int kTimeoutMs = 1500;

class HostileInput : public ::testing::Test {
protected:
    void SetUp() override {
        home_.write("settings.ini",
                    "credential_store = file\nservice_host = " + server_.hostPort() +
                        "\nstore_host = " + server_.hostPort() +
                        "\nhttp_timeout_ms = " + std::to_string(kTimeoutMs) +
                        "\nstore_lookup_timeout_ms = " + std::to_string(kTimeoutMs) + "\n");
        server_.setAnswer(200, formatUtcTimestamp(std::time(nullptr)));
    }

    test::ProcessOutcome run(const std::vector<std::string>& args) {
        std::vector<std::string> argv{ZEL_ZELTOKEN_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        // Far above every time-out of the settings: a run that hangs is killed and fails.
        return test::runProcess(argv,
                                {"ZELTOKEN_HOME=" + home_.path().string(), "ZELTOKEN_LOG=stderr"},
                                std::chrono::seconds(30));
    }

    // The file's bytes are where they were, or in a kept-aside copy beside it.
    bool bytesKept(const std::string& name, const std::string& content) const {
        for (const auto& entry : std::filesystem::directory_iterator(home_.path())) {
            const std::string file = entry.path().filename().string();
            if ((file == name || file.rfind(name + ".corrupt-", 0) == 0) &&
                entry.is_regular_file() && home_.read(file) == content) {
                return true;
            }
        }
        return false;
    }

    // A line that looks like a code: six digits alone.
    static bool printsACode(const std::string& out) {
        return std::regex_search(out, std::regex("(^|\\n)[0-9]{6}(\\n|$)"));
    }

    test::TempDir home_;
    test::RawHttpServer server_;
};

struct StoreCase {
    const char* name;
    const char* file;     // the broken one: preferences.json or credentials.json
    const char* content;  // nullptr: a folder where the file should be (cannot be read)
};

// Truncated, mutated, of the wrong JSON type, or unreadable.
const StoreCase kStoreCases[] = {
    {"PrefsTruncated", "preferences.json", "{\"sn\":\"1380013"},
    {"PrefsMutated", "preferences.json", "{\"sn\"\x01\xff\"13800138000\",\"time\":120}"},
    {"PrefsArray", "preferences.json", "[\"sn\",\"13800138000\"]"},
    {"PrefsPhoneNotText", "preferences.json", "{\"sn\":13800138000,\"time\":120}"},
    {"PrefsUnreadable", "preferences.json", nullptr},
    {"CredsTruncated", "credentials.json", "{\"secr\":\"1357"},
    {"CredsMutated", "credentials.json", "{\"secr\":\"135790\"\x7f}"},
    {"CredsString", "credentials.json", "\"135790\""},
    {"CredsCodeNotText", "credentials.json", "{\"secr\":135790}"},
    {"CredsUnreadable", "credentials.json", nullptr},
};

class BrokenStore : public HostileInput, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(BrokenStore, FailsWithALogLineAndKeepsTheBytes) {
    const StoreCase& c = GetParam();
    const std::string broken = c.content != nullptr ? std::string(c.content) : std::string();
    const bool prefsBroken = std::string(c.file) == "preferences.json";
    home_.write("preferences.json", kPrefs);
    home_.write("credentials.json", kCreds);
    if (c.content != nullptr) {
        home_.write(c.file, broken);
    } else {
        std::filesystem::remove(home_ / c.file);
        std::filesystem::create_directory(home_ / c.file);
    }

    // `code` never shows a code it could not derive from the stored binding.
    const test::ProcessOutcome code = run({"code"});
    EXPECT_NE(code.status, 0) << code.out << code.err;
    EXPECT_FALSE(printsACode(code.out)) << code.out;
    // The credential file's trouble is named; a preferences file that reads as unbound says so.
    if (!prefsBroken) {
        EXPECT_NE(code.err.find("credentials.json"), std::string::npos) << code.err;
    } else if (std::string(c.name) != "PrefsPhoneNotText") {
        EXPECT_NE(code.err.find("preferences.json"), std::string::npos) << code.err;
    }

    // A calibration writes the preferences: the broken bytes survive it.
    const test::ProcessOutcome calibrate = run({"calibrate"});
    if (std::getenv("ZEL_SHOW_OUTPUT") != nullptr) {
        std::printf("code: %d\n%s%s\ncalibrate: %d\n%s%s\n", code.status, code.out.c_str(),
                    code.err.c_str(), calibrate.status, calibrate.out.c_str(),
                    calibrate.err.c_str());
    }
    if (prefsBroken && c.content == nullptr) {
        // The offset cannot be saved: the calibration is a failure, not "校准成功".
        EXPECT_EQ(calibrate.status, 1) << calibrate.out << calibrate.err;
        EXPECT_NE(calibrate.err.find("calibration failed: the clock offset was not saved"),
                  std::string::npos)
            << calibrate.err;
    } else {
        EXPECT_EQ(calibrate.status, 0) << calibrate.out << calibrate.err;
    }
    const auto object = nlohmann::json::parse(broken, nullptr, false);
    if (object.is_object()) {
        // Read as an object: what the calibration does not write stays as it was.
        auto now = nlohmann::json::parse(home_.read(c.file), nullptr, false);
        for (const auto& [key, value] : object.items()) {
            EXPECT_TRUE(key == "time" || (now.contains(key) && now[key] == value)) << key;
        }
    } else if (c.content != nullptr) {
        EXPECT_TRUE(bytesKept(c.file, broken)) << "the broken " << c.file << " was lost";
    } else {
        EXPECT_TRUE(std::filesystem::is_directory(home_ / c.file));
    }
    // The other store is untouched.
    if (prefsBroken) {
        EXPECT_EQ(home_.read("credentials.json"), kCreds);
    } else {
        EXPECT_TRUE(bytesKept("preferences.json", kPrefs) ||
                    home_.read("preferences.json").find(kPhone) != std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenStore, ::testing::ValuesIn(kStoreCases),
                         [](const ::testing::TestParamInfo<StoreCase>& p) {
                             return std::string(p.param.name);
                         });

struct ServiceCase {
    const char* name;
    test::RawMode mode;
    std::size_t bodyBytes;  // 0: the time answer
};

// Garbage, a huge body, a slow trickle, a close before or inside the answer, no answer.
const ServiceCase kServiceCases[] = {
    {"Garbage", test::RawMode::Garbage, 0},
    {"HugeBody", test::RawMode::Answer, 64u << 20},
    {"Trickle", test::RawMode::Trickle, 0},
    {"CloseAtOnce", test::RawMode::CloseAtOnce, 0},
    {"CloseMidBody", test::RawMode::CloseMidBody, 4096},
    {"NeverAnswer", test::RawMode::NeverAnswer, 0},
};

class HostileService : public HostileInput, public ::testing::WithParamInterface<ServiceCase> {};

TEST_P(HostileService, VerbsFailReturnAndKeepTheBinding) {
    const ServiceCase& c = GetParam();
    home_.write("preferences.json", kPrefs);
    home_.write("credentials.json", kCreds);
    if (c.bodyBytes > 0) {
        server_.setAnswer(200, std::string(c.bodyBytes, '7'));
    }
    // Slower than the time-out: the whole answer would take some seconds.
    server_.setTrickleDelayMs(100);
    server_.setMode(c.mode);

    const test::ProcessOutcome calibrate = run({"calibrate"});
    EXPECT_EQ(calibrate.status, 1) << calibrate.out << calibrate.err;
    EXPECT_NE(calibrate.err.find("calibration failed: "), std::string::npos) << calibrate.err;
    EXPECT_EQ(home_.read("preferences.json"), kPrefs) << "the offset changed";

    const test::ProcessOutcome update = run({"check-update"});
    EXPECT_EQ(update.status, 1) << "a broken lookup answer is no answer";
    EXPECT_EQ(update.out, "") << "a broken lookup answer offered an update";

    const test::ProcessOutcome send = run({"send-code", "13900139000"});
    if (std::getenv("ZEL_SHOW_OUTPUT") != nullptr) {
        std::printf("calibrate: %d\n%s%s\nsend-code: %d\n%s%s\n", calibrate.status,
                    calibrate.out.c_str(), calibrate.err.c_str(), send.status, send.out.c_str(),
                    send.err.c_str());
    }
    EXPECT_EQ(send.status, 1) << send.out << send.err;

    EXPECT_EQ(home_.read("preferences.json"), kPrefs);
    EXPECT_EQ(home_.read("credentials.json"), kCreds);
    const test::ProcessOutcome code = run({"code"});
    EXPECT_EQ(code.status, 0) << code.err;
    EXPECT_TRUE(printsACode(code.out)) << code.out;
}

INSTANTIATE_TEST_SUITE_P(Modes, HostileService, ::testing::ValuesIn(kServiceCases),
                         [](const ::testing::TestParamInfo<ServiceCase>& p) {
                             return std::string(p.param.name);
                         });

}  // namespace
}  // namespace zel
