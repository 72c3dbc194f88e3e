// CallZelServer against a raw loopback server that records the request bytes as they came.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ProcessValues.h"
#include "service/MavTools.h"
#include "tests/service/ServiceTestPlatform.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RawHttpServer.h"
#include "tests/support/TempDir.h"

namespace zel {
namespace {

using test::md5Hex;
using test::RawHttpServer;
using test::RawMode;

// Calls MavTools::CallZelServer against a loopback server and checks both the bytes that arrive
// and the boolean that comes back. Each test first sets the server's answer or mode, and where
// needed the clock, preferences or settings in platform_; the call itself is given only the URL.
// Afterwards the recorded requests, connection count or captured log show what was done.
class CallZelServerTest : public ::testing::Test {
protected:
    // The log test searches for "Activation" and "PN6F" from this path, so a change here has to be
    // made there too.
    std::string activationUrl() const {
        return server_.url(
            "/v2/Activation/PN6F-tFke9e-0Myjoc$$5Q==,123456/"
            "?device=ios&platform=ios&model=test-model&version=12.0");
    }
    test::ServiceTestPlatform platform_;
    RawHttpServer server_;
};

TEST_F(CallZelServerTest, SendsOneSignedPutWithTimeStampThenSignAndNoBody) {
    server_.setAnswer(200, "");
    const std::string url = activationUrl();
    ASSERT_TRUE(MavTools::CallZelServer(url));
    ASSERT_EQ(server_.requestCount(), 1u);
    const auto request = server_.requests()[0];
    EXPECT_EQ(request.method, "PUT");
    // The URL's characters reach the service unchanged: "$", "-", "=", ",", "?", "&".
    EXPECT_EQ("http://" + server_.hostPort() + request.target, url);
    EXPECT_EQ(request.headerCount("TimeStamp"), 1u);
    EXPECT_EQ(request.headerCount("sign"), 1u);
    const auto names = request.headerNames();
    // Compared as an ordered list: a header added by an HTTP library's defaults, or TimeStamp and
    // sign swapped, fails the test.
    const std::vector<std::string> expected = {"Host", "Accept", "TimeStamp", "sign",
                                               "Content-Length"};
    EXPECT_EQ(names, expected) << request.raw;
    EXPECT_EQ(request.header("Content-Length"), "0");
    EXPECT_TRUE(request.body.empty());
    EXPECT_EQ(request.header("TimeStamp"), "1766059200");
    // The signature is the MD5 of prefix, timestamp and full URL, scheme and host included, joined
    // without separators.
    EXPECT_EQ(request.header("sign"), md5Hex("zel-sign:1766059200" + url));
    // The signing prefix never travels.
    EXPECT_EQ(request.raw.find(platform_.settings.signingPrefix), std::string::npos);
}

TEST_F(CallZelServerTest, UsesThePersistedOffsetNotTheProcessWideOne) {
    // The two offsets differ so that the result shows which was used: 1766059201 - 30 gives
    // 1766059171, while the process-wide one would give 1766059701. Rounding 1.9 up would give
    // 1766059172.
    ASSERT_TRUE(platform_.preferences.setInteger("time", -30));
    process::setClockOffset(500);
    platform_.clock.set(test::kTestNow + 1.9);  // the fraction does not count
    ASSERT_TRUE(MavTools::CallZelServer(server_.url("/x")));
    const auto request = server_.requests().at(0);
    EXPECT_EQ(request.header("TimeStamp"), "1766059171");
    EXPECT_EQ(request.header("sign"), md5Hex("zel-sign:1766059171" + server_.url("/x")));
}

TEST_F(CallZelServerTest, NoOffsetPreferenceMeansThePhoneTime) {
    ASSERT_TRUE(MavTools::CallZelServer(server_.url("/x")));
    EXPECT_EQ(server_.requests().at(0).header("TimeStamp"), "1766059200");
}

TEST_F(CallZelServerTest, NoTwoRequestsAreSignedInOneSecond) {
    // The service refuses a second request with the same TimeStamp and URL as a replay: one
    // that would repeat the last stamp waits (on the clock's seam) for the next second.
    const std::string url = server_.url("/x");
    test::LogCapture log;
    ASSERT_TRUE(MavTools::CallZelServer(url));
    platform_.clock.advance(0.5);
    ASSERT_TRUE(MavTools::CallZelServer(url));
    EXPECT_GE(platform_.clock.now(), test::kTestNow + 1.0);
    EXPECT_LT(platform_.clock.now(), test::kTestNow + 1.1);
    ASSERT_TRUE(MavTools::CallZelServer(url));
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("TimeStamp"), "1766059200");
    EXPECT_EQ(requests[1].header("TimeStamp"), "1766059201");
    EXPECT_EQ(requests[2].header("TimeStamp"), "1766059202");
    EXPECT_NE(requests[0].header("sign"), requests[1].header("sign"));
    EXPECT_EQ(log.count("signed request: waiting for the next second, as the last request was "
                        "signed with this one"),
              2u);
    // A request in a second of its own does not wait.
    platform_.clock.advance(5.0);
    const double before = platform_.clock.now();
    ASSERT_TRUE(MavTools::CallZelServer(url));
    EXPECT_EQ(platform_.clock.now(), before);
}

TEST_F(CallZelServerTest, TwoProcessesOnOneHomeNeverSignInTheSameSecond) {
    // Two ledgers over one file stand for two processes of one token home: the second sees
    // the first's stamp and waits.
    test::TempDir home;
    FileSigningLedger first(home / "last-signed");
    FileSigningLedger second(home / "last-signed");
    const std::string url = server_.url("/x");
    platform_.ledger(&first);
    ASSERT_TRUE(MavTools::CallZelServer(url));
    process::resetForTests();  // the other process has its own memory
    platform_.ledger(&second);
    ASSERT_TRUE(MavTools::CallZelServer(url));
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].header("TimeStamp"), requests[1].header("TimeStamp"));
    EXPECT_EQ(home.read("last-signed"), requests[1].header("TimeStamp") + "\n");
    struct stat st {};
    ASSERT_EQ(::stat((home / "last-signed").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

struct StatusCase {
    int status;
    bool accepted;
    // Without this GoogleTest would print the struct as raw bytes in failure messages.
    friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.status; }
};

class CallZelServerStatus : public CallZelServerTest,
                            public ::testing::WithParamInterface<StatusCase> {};

TEST_P(CallZelServerStatus, AcceptsTwoHundredToTwoNinetyNine) {
    server_.setAnswer(GetParam().status, "");
    EXPECT_EQ(MavTools::CallZelServer(server_.url("/x")), GetParam().accepted);
    // One request for each status: a refused one is not tried again.
    EXPECT_EQ(server_.requestCount(), 1u);
}

// 199, 200, 299 and 300 pin both edges of the accepted range. The status is also the test's name
// suffix, so each may appear only once.
INSTANTIATE_TEST_SUITE_P(Table, CallZelServerStatus,
                         ::testing::Values(StatusCase{200, true}, StatusCase{201, true},
                                           StatusCase{202, true}, StatusCase{299, true},
                                           StatusCase{199, false}, StatusCase{300, false},
                                           StatusCase{302, false}, StatusCase{404, false},
                                           StatusCase{500, false}),
                         [](const auto& row) { return std::to_string(row.param.status); });

// Failures below HTTP come back as false, not as an exception.
TEST_F(CallZelServerTest, NoAnswerIsFalse) {
    const test::DeadPort deadPort;
    const std::string dead = "http://" + deadPort.host() + "/x";
    EXPECT_FALSE(MavTools::CallZelServer(dead));

    for (RawMode mode : {RawMode::CloseAtOnce, RawMode::Garbage}) {
        server_.setMode(mode);
        EXPECT_FALSE(MavTools::CallZelServer(server_.url("/x")));
    }
}

TEST_F(CallZelServerTest, ServerThatNeverAnswersGivesFalseAfterTheTimeOut) {
    // Changed after the fixture is built, so the time-out has to be read when the call is made.
    platform_.settings.httpTimeoutMs = 300;
    server_.setMode(RawMode::NeverAnswer);
    EXPECT_FALSE(MavTools::CallZelServer(server_.url("/x")));
    EXPECT_EQ(server_.requestCount(), 1u);
}

TEST_F(CallZelServerTest, MalformedUrlSendsNothing) {
    // A line break or space in the target would break the request line, so such a URL is refused
    // whole, not escaped.
    for (const std::string& url : {server_.url("/v2/Activation/abc\r\ndef,123456/"),
                                   server_.url("/a b"), std::string("not a url"), std::string()}) {
        EXPECT_FALSE(MavTools::CallZelServer(url));
    }
    // Counts connections, not requests: the URL must be checked before the server is contacted.
    EXPECT_EQ(server_.connectionCount(), 0u);
}

TEST_F(CallZelServerTest, LogsStatusAndABoundedBodyButNeverTheUrl) {
    test::LogCapture log;
    server_.setAnswer(201, "created");
    const std::string url = activationUrl();
    ASSERT_TRUE(MavTools::CallZelServer(url));
    EXPECT_EQ(log.count("statusCode=201&Values=created"), 1u);

    server_.setAnswer(500, std::string(1000, 'x'));
    EXPECT_FALSE(MavTools::CallZelServer(url));
    // The body is cut to 256 bytes and the ellipsis marks the cut; the short body above is logged
    // without one.
    EXPECT_EQ(log.count("statusCode=500&Values=" + std::string(256, 'x') + "…"), 1u);

    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("Activation"), std::string::npos) << line;
        EXPECT_EQ(line.find("PN6F"), std::string::npos) << line;
        // One signature covers both calls, as they share the URL and the clock has not moved.
        EXPECT_EQ(line.find(server_.requests()[0].header("sign")), std::string::npos) << line;
    }
}

TEST_F(CallZelServerTest, BodyCutForTheLogKeepsWholeCharacters) {
    test::LogCapture log;
    // 255 ASCII bytes, then three-byte characters: the cut may not split one.
    std::string body(255, 'a');
    // The body is 285 bytes. A cut at 256 would keep one byte of the first three-byte character,
    // so the log has to stop at 255.
    for (int i = 0; i < 10; ++i) {
        body += "\xe6\x89\x8b";
    }
    server_.setAnswer(200, body);
    ASSERT_TRUE(MavTools::CallZelServer(server_.url("/x")));
    EXPECT_EQ(log.count("statusCode=200&Values=" + std::string(255, 'a') + "…"), 1u);
}

}  // namespace
}  // namespace zel
