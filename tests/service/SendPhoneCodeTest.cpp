// sendPhoneCode against a raw loopback server standing for the service host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ClockCheck.h"
#include "core/ProcessValues.h"
#include "platform/Crypto.h"
#include "platform/FailureCause.h"
#include "service/MavTools.h"
#include "tests/service/ServiceTestPlatform.h"
#include "tests/support/FailingCipher.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RawHttpServer.h"
#include "wire/QuorvelAES.h"

namespace zel {
namespace {

using test::md5Hex;
using test::RawHttpServer;
using test::RawMode;

class SendPhoneCodeTest : public ::testing::Test {
protected:
    // The address is known only once server_ exists, so it is set here and not in the platform.
    // Status 202 is the one that counts as success, so a test that changes nothing expects true.
    SendPhoneCodeTest() {
        platform_.settings.serviceHost = server_.hostPort();
        server_.setAnswer(202, "");
    }
    test::ServiceTestPlatform platform_;
    RawHttpServer server_;
};

TEST_F(SendPhoneCodeTest, SendsTheSignedPutWithTheEncryptedPhoneUnescaped) {
    ASSERT_TRUE(MavTools::sendPhoneCode("13900000007"));
    ASSERT_EQ(server_.requestCount(), 1u);
    const auto request = server_.requests()[0];
    // Encrypted form from openssl (see QuorvelAESTest): "+" and "/" stand as "$" and "-".
    EXPECT_EQ(request.requestLine, "PUT /v2/Activation/PN6F-tFke9e-0Myjoc$$5Q== HTTP/1.1");
    // The full list in order: a header added by the HTTP client or by a change of the code fails
    // here.
    const std::vector<std::string> expected = {"Host", "Accept", "TimeStamp", "sign",
                                               "Content-Length"};
    EXPECT_EQ(request.headerNames(), expected) << request.raw;
    EXPECT_EQ(request.header("Content-Length"), "0");
    EXPECT_TRUE(request.body.empty());
    EXPECT_EQ(request.header("TimeStamp"), "1766059200");
    const std::string url = "http://" + server_.hostPort() + request.target;
    // The signed text is the prefix, the time stamp and the full URL with scheme, host and port,
    // joined without separators. The prefix goes into the hash only and must not appear in the
    // request.
    EXPECT_EQ(request.header("sign"), md5Hex("zel-sign:1766059200" + url));
    EXPECT_EQ(request.raw.find("zel-sign:"), std::string::npos);
    EXPECT_EQ(request.raw.find("13900000007"), std::string::npos);  // never in the clear
}

// Had the stored 1000 been used, the first stamp would read 1766060200. It stays at 1766059200,
// and only the process-wide 30 moves the second one to 1766059230.
TEST_F(SendPhoneCodeTest, UsesTheProcessWideOffsetNotThePersistedOne) {
    ASSERT_TRUE(platform_.preferences.setInteger("time", 1000));
    ASSERT_TRUE(MavTools::sendPhoneCode("13800138000"));
    process::setClockOffset(30);  // a calibration found the phone 30 s behind
    ASSERT_TRUE(MavTools::sendPhoneCode("13800138000"));
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("TimeStamp"), "1766059200");
    EXPECT_EQ(requests[1].header("TimeStamp"), "1766059230");
}

TEST_F(SendPhoneCodeTest, TwoCodeRequestsInOneSecondAreTwoSignedRequests) {
    // The second would have repeated the first's TimeStamp and URL, which the service refuses
    // as a replay; it is signed in the next second instead.
    ASSERT_TRUE(MavTools::sendPhoneCode("13800138000"));
    platform_.clock.advance(0.9);
    ASSERT_TRUE(MavTools::sendPhoneCode("13800138000"));
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, requests[1].target);
    EXPECT_EQ(requests[0].header("TimeStamp"), "1766059200");
    EXPECT_EQ(requests[1].header("TimeStamp"), "1766059201");
    EXPECT_NE(requests[0].header("sign"), requests[1].header("sign"));
}

TEST_F(SendPhoneCodeTest, ARefusedSignatureSuggestsCalibratingOnlyWhenTheClockMayBeTheCause) {
    // What the token knows of its clock decides the advice: the service's window is
    // signature_window_s of the shared settings (300 s when they do not name it).
    struct Row {
        const char* name;
        std::optional<ClockCheck> check;
        const char* window;  // signature_window_s; nullptr: not set
        const char* says;
        bool calibrate;
    };
    const Row rows[] = {
        {"never measured", std::nullopt, nullptr, "本机时钟从未与服务对比过", true},
        {"far behind", ClockCheck{-301, 1766059000, false}, nullptr,
         "相差 301 秒，超出服务的 300 秒窗口", true},
        {"far ahead, small window", ClockCheck{31, 1766059000, false}, "30",
         "相差 31 秒，超出服务的 30 秒窗口", true},
        {"inside the window", ClockCheck{300, 1766059000, false}, nullptr,
         "在服务的 300 秒窗口之内，请检查 signing_prefix", false},
        {"corrected since", ClockCheck{5000, 1766059000, true}, nullptr,
         "在服务的 300 秒窗口之内，请检查 signing_prefix", false},
    };
    server_.setAnswer(401, "");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        platform_.preferences.values.clear();
        if (row.check) {
            ASSERT_TRUE(writeClockCheck(platform_.preferences, *row.check));
        }
        platform_.settings.raw.erase("signature_window_s");
        if (row.window != nullptr) {
            platform_.settings.raw["signature_window_s"] = row.window;
        }
        (void)takeFailureCause();
        EXPECT_FALSE(MavTools::sendPhoneCode("13800138000"));
        const std::string cause = takeFailureCause();
        // The process's language: Chinese under the tests' C.UTF-8.
        EXPECT_NE(cause.find("服务以状态 401 拒绝了验证码请求：签名或其时间被拒绝"),
                  std::string::npos)
            << cause;
        EXPECT_NE(cause.find(row.says), std::string::npos) << cause;
        EXPECT_EQ(cause.find("zeltoken calibrate") != std::string::npos, row.calibrate) << cause;
        platform_.clock.advance(1.0);
    }
}

// Padding turns empty input into one full block of 16 bytes, hence 24 Base64 characters and not an
// empty path segment.
TEST_F(SendPhoneCodeTest, EmptyPhoneStillSends) {
    ASSERT_TRUE(MavTools::sendPhoneCode(""));
    ASSERT_EQ(server_.requestCount(), 1u);
    EXPECT_EQ(server_.requests()[0].target, "/v2/Activation/7XPXu014q9LqQruvKEmnPQ==");
}

// The longest input that works: 47 bytes are padded to 48, which make exactly 64 Base64
// characters.
TEST_F(SendPhoneCodeTest, FortySevenBytesFitOneLine) {
    ASSERT_TRUE(MavTools::sendPhoneCode(std::string(47, '1')));
    ASSERT_EQ(server_.requestCount(), 1u);
    EXPECT_EQ(server_.requests()[0].target.size(), std::string("/v2/Activation/").size() + 64);
}

// At 48 bytes the padding adds a whole block: 64 bytes make 88 characters, more than the 64 of one
// line.
TEST_F(SendPhoneCodeTest, FortyEightBytesOrMoreSendNothing) {
    // The encrypted form then holds a CR LF, which no URL can carry.
    for (std::size_t n : {48u, 49u, 63u, 64u, 95u, 200u}) {
        EXPECT_FALSE(MavTools::sendPhoneCode(std::string(n, '1'))) << n;
    }
    // 48 bytes; appended, as GCC 12 at -O3 takes literal + string here for an overflow.
    std::string wide = "\xe6\x89\x8b";
    // One character of three bytes and 45 digits are only 46 characters, so this shows that the
    // limit counts bytes.
    wide.append(45, '1');
    EXPECT_FALSE(MavTools::sendPhoneCode(wide));
    // Connections are counted, not requests: the refusal must come before the network is touched.
    EXPECT_EQ(server_.connectionCount(), 0u);
}

TEST_F(SendPhoneCodeTest, NoRequestWhenTheCipherFails) {
    test::LogCapture log;
    bool sent = true;
    {
        // The inner scope puts the working cipher back before the checks run.
        const test::ScopedCipher failing;
        sent = MavTools::sendPhoneCode("13800138000");
    }
    EXPECT_FALSE(sent);
    EXPECT_EQ(server_.connectionCount(), 0u);
    // The number is kFailingCipherStatus, carried as text in the failed result into the log line.
    EXPECT_EQ(log.count("[ERROR] failed to encrypt|CCCryptoStatus: -4301"), 1u);
}

class SendPhoneCodeStatus : public SendPhoneCodeTest, public ::testing::WithParamInterface<int> {};

TEST_P(SendPhoneCodeStatus, OnlyTwoHundredTwoCounts) {
    server_.setAnswer(GetParam(), "");
    EXPECT_EQ(MavTools::sendPhoneCode("13800138000"), GetParam() == 202);
    // One request whatever the status: a refusal is not retried.
    EXPECT_EQ(server_.requestCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, SendPhoneCodeStatus,
                         ::testing::Values(202, 200, 201, 204, 299, 400, 404, 500),
                         [](const auto& row) { return std::to_string(row.param); });

TEST_F(SendPhoneCodeTest, NoAnswerIsFalse) {
    const test::DeadPort deadPort;
    platform_.settings.serviceHost = deadPort.host();
    EXPECT_FALSE(MavTools::sendPhoneCode("13800138000"));
}

// The request did arrive, so the false comes from the missing answer and not from a failed
// connection. The 300 ms replace the platform's 5000 to keep the test short.
TEST_F(SendPhoneCodeTest, ServerThatNeverAnswersGivesFalseAfterTheTimeOut) {
    platform_.settings.httpTimeoutMs = 300;
    server_.setMode(RawMode::NeverAnswer);
    EXPECT_FALSE(MavTools::sendPhoneCode("13800138000"));
    EXPECT_EQ(server_.requestCount(), 1u);
}

TEST_F(SendPhoneCodeTest, LogsTheOffsetBeforeAndTheStatusAfterButNeverTheUrl) {
    process::setClockOffset(-7);
    server_.setAnswer(404, "");
    test::LogCapture log;
    EXPECT_FALSE(MavTools::sendPhoneCode("13900000007"));
    // Comparing all lines leaves no room for one that holds the URL.
    const std::vector<std::string> expected = {"timec=-7", "404"};
    EXPECT_EQ(log.lines(), expected);
}

}  // namespace
}  // namespace zel
