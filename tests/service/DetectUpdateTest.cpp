// The update check against a loopback HTTP server standing for the store's lookup host.
#include <gtest/gtest.h>

#include <string>

#include "service/MavTools.h"
#include "tests/service/ServiceTestPlatform.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/RawHttpServer.h"
#include "wire/UpdateCheck.h"

namespace zel {
namespace {

using test::LoopbackServer;

// The version is pasted into the JSON unescaped, so it must not hold a quote or a backslash.
std::string lookupAnswer(const std::string& version) {
    return R"({"resultCount":1,"results":[{"trackName":"zeltoken","version":")" + version +
           R"("}]})";
}

// The server comes first among the members because the constructor body takes its address for the
// store host, and so that it outlives the platform using it.
class DetectUpdateTest : public ::testing::Test {
protected:
    DetectUpdateTest() {
        platform_.settings.storeHost = server_.hostPort();
        platform_.settings.storeId = "1000000001";
    }
    LoopbackServer server_;
    test::ServiceTestPlatform platform_;
};

TEST_F(DetectUpdateTest, AsksTheLookupByStoreId) {
    server_.answer("GET", "/lookup", 200, lookupAnswer(localVersion()));
    EXPECT_FALSE(MavTools::lookupUpdate().has_value());
    ASSERT_EQ(server_.requestCount(), 1u);
    const auto request = server_.requests()[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/lookup?id=1000000001");
    EXPECT_FALSE(request.hasHeader("TimeStamp"));
    EXPECT_FALSE(request.hasHeader("sign"));
}

TEST_F(DetectUpdateTest, SameVersionIsFalseAnyOtherIsTrue) {
    const std::string local = localVersion();
    server_.answer("GET", "/lookup", 200, lookupAnswer(local));
    EXPECT_FALSE(MavTools::lookupUpdate().has_value());
    for (const std::string& other :
         {local + ".0", std::string("0.9"), std::string("99.0"), " " + local}) {
        server_.answer("GET", "/lookup", 200, lookupAnswer(other));
        EXPECT_TRUE(MavTools::lookupUpdate().has_value()) << other;
        EXPECT_TRUE(MavTools::lookupUpdate().has_value()) << "every call, " << other;
    }
}

TEST_F(DetectUpdateTest, LookupUpdateCarriesThePageLinkOfAnotherVersion) {
    server_.answer("GET", "/lookup", 200,
                   R"({"resultCount":1,"results":[{"version":"0.9","trackViewUrl":)"
                   R"("https://apps.example.com/app/id1000000001"}]})");
    std::optional<StoreListing> listing = MavTools::lookupUpdate();
    ASSERT_TRUE(listing.has_value());
    EXPECT_EQ(listing->version, "0.9");
    EXPECT_EQ(listing->trackViewUrl, "https://apps.example.com/app/id1000000001");
    // The same version, with a link: no update to offer.
    server_.answer("GET", "/lookup", 200,
                   R"({"resultCount":1,"results":[{"version":")" + std::string(localVersion()) +
                       R"(","trackViewUrl":"https://apps.example.com/x"}]})");
    // The link alone is not enough: the listing is returned when its version differs from the
    // local one.
    EXPECT_EQ(MavTools::lookupUpdate(), std::nullopt);
}

TEST_F(DetectUpdateTest, StatusIsNotLookedAt) {
    server_.answer("GET", "/lookup", 404, lookupAnswer("0.9"));
    EXPECT_TRUE(MavTools::lookupUpdate().has_value());
    server_.answer("GET", "/lookup", 500, lookupAnswer(localVersion()));
    EXPECT_FALSE(MavTools::lookupUpdate().has_value());
}

TEST_F(DetectUpdateTest, UnusableAnswersAreFalse) {
    for (const std::string& body :
         {std::string(), std::string("<html><body>Service Unavailable</body></html>"),
          std::string(R"({"resultCount":0,"results":[{"version":"0.9"}]})"),
          std::string(R"({"resultCount":1,"results":[]})"), std::string("[1,2,3]")}) {
        server_.answer("GET", "/lookup", 200, body);
        EXPECT_FALSE(MavTools::lookupUpdate().has_value()) << body;
    }
}

TEST_F(DetectUpdateTest, DeadStoreIsFalse) {
    const test::DeadPort deadPort;
    platform_.settings.storeHost = deadPort.host();
    EXPECT_FALSE(MavTools::lookupUpdate().has_value());
}

TEST_F(DetectUpdateTest, StoreThatNeverAnswersIsFalseAfterTheLookupTimeOut) {
    platform_.settings.storeLookupTimeoutMs = 300;
    platform_.settings.httpTimeoutMs = 60000;  // the lookup has its own time-out
    server_.setNeverAnswer(true);
    EXPECT_FALSE(MavTools::lookupUpdate().has_value());
    EXPECT_EQ(server_.requestCount(), 1u);
}

TEST_F(DetectUpdateTest, LogsBothVersions) {
    server_.answer("GET", "/lookup", 200, lookupAnswer("0.9"));
    test::LogCapture log;
    EXPECT_TRUE(MavTools::lookupUpdate().has_value());
    const std::vector<std::string> expected = {std::string("当前程序版本:") + localVersion(),
                                               "服务器版本:0.9"};
    EXPECT_EQ(log.lines(), expected);
}

}  // namespace
}  // namespace zel
