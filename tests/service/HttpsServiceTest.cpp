// The token's operations with `service_host = https://...` and `store_host = https://...`
// against TLS servers on loopback with a private authority: the URL signed is the URL sent,
// scheme included, and each failure to connect securely says why.
#include <gtest/gtest.h>

#include <string>

#include "platform/FailureCause.h"
#include "service/MavTools.h"
#include "tests/service/ServiceTestPlatform.h"
#include "tests/support/LoopbackServer.h"

namespace zel {
namespace {

using test::LoopbackServer;
using test::md5Hex;
using test::TestAuthority;

class HttpsServiceTest : public ::testing::Test {
protected:
    HttpsServiceTest()
        : localhost_(authority_.issue("localhost", {"DNS:localhost"})), server_(localhost_) {
        platform_.settings.serviceScheme = "https";
        platform_.settings.serviceHost = "localhost:" + std::to_string(server_.port());
        platform_.settings.storeScheme = "https";
        platform_.settings.storeHost = platform_.settings.serviceHost;
        platform_.settings.caFile = authority_.caFile().string();
        server_.answer("PUT", "/v2/Activation/.*", 202, "");
        server_.answer("GET", "/UtcNow/", 200, "2025-12-18 12:00:05");
        (void)takeFailureCause();
    }
    TestAuthority authority_;
    test::TlsIdentity localhost_;
    LoopbackServer server_;
    test::ServiceTestPlatform platform_;
};

TEST_F(HttpsServiceTest, TheSignatureCoversTheHttpsUrlAsSent) {
    ASSERT_TRUE(MavTools::sendPhoneCode("13900000007")) << takeFailureCause();
    ASSERT_EQ(server_.requestCount(), 1u);
    const auto request = server_.requests()[0];
    EXPECT_EQ(request.target, "/v2/Activation/PN6F-tFke9e-0Myjoc$$5Q==");
    const std::string url = "https://" + request.header("Host") + request.target;
    EXPECT_EQ(MavTools::serviceUrl(request.target), url);
    EXPECT_EQ(request.header("sign"), md5Hex("zel-sign:" + request.header("TimeStamp") + url));
    EXPECT_NE(request.header("sign"), md5Hex("zel-sign:" + request.header("TimeStamp") + "http://" +
                                             request.header("Host") + request.target))
        << "the scheme is part of what is signed";
}

TEST_F(HttpsServiceTest, CalibrationAndTheStoreLookupGoOverHttps) {
    server_.answer("GET", "/lookup", 200, R"({"resultCount":1,"results":[{"version":"99.0"}]})");
    EXPECT_TRUE(MavTools::getServerTime()) << takeFailureCause();
    EXPECT_EQ(MavTools::getTimec(), 5);
    EXPECT_TRUE(MavTools::lookupUpdate().has_value()) << takeFailureCause();
    ASSERT_EQ(server_.requestCount(), 2u);
    EXPECT_EQ(server_.requests()[1].target, "/lookup?id=" + platform_.settings.storeId);
}

TEST_F(HttpsServiceTest, EachRefusalNamesTheHostAndWhy) {
    const test::TlsIdentity otherHost = authority_.issue("other.example", {"DNS:other.example"});
    LoopbackServer other(otherHost);
    struct Row {
        const char* name;
        std::string host;
        std::string caFile;
        std::string cause;  // the whole cause, up to the TLS library's own text (Chinese under
                            // the tests' C.UTF-8, as the process's language)
    };
    const std::string here = "localhost:" + std::to_string(server_.port());
    const std::string elsewhere = "localhost:" + std::to_string(other.port());
    const std::string missing = authority_.caFile().string() + ".missing";
    const Row rows[] = {
        {"certificate for another host", elsewhere, authority_.caFile().string(),
         "没有与服务（https://" + elsewhere +
             "）建立安全连接：TLS failed: SSL: no alternative certificate subject name"},
        {"system's authorities", here, "",
         "没有与服务（https://" + here + "）建立安全连接：TLS failed: SSL certificate problem"},
        {"missing ca_file", here, missing,
         "没有向服务发送任何请求：ca_file " + missing +
             " cannot be read: No such file or directory"},
    };
    for (const Row& row : rows) {
        platform_.settings.serviceHost = row.host;
        platform_.settings.caFile = row.caFile;
        EXPECT_FALSE(MavTools::sendPhoneCode("13900000007")) << row.name;
        const std::string cause = takeFailureCause();
        EXPECT_EQ(cause.substr(0, row.cause.size()), row.cause) << row.name << ": " << cause;
    }
    EXPECT_EQ(server_.requestCount() + other.requestCount(), 0u);
}

}  // namespace
}  // namespace zel
