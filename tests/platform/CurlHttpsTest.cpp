// The libcurl client over HTTPS against TLS servers on loopback whose certificates come from a
// private authority made for the test: what is accepted, and each refusal, before one byte of
// the request reaches the server.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>

#include "platform/HttpClient.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/RawHttpServer.h"
#include "tests/support/TempDir.h"

namespace zel {
namespace {

using test::LoopbackServer;
using test::TestAuthority;
using test::TlsIdentity;

HttpRequest get(const std::string& url, const std::filesystem::path& caFile) {
    HttpRequest request;
    request.url = url;
    request.timeout = std::chrono::milliseconds(5000);
    request.caFile = caFile.string();
    return request;
}

// "https://localhost:<port>" + path: the name the certificates are issued for.
std::string byName(const LoopbackServer& server, const std::string& path) {
    return "https://localhost:" + std::to_string(server.port()) + path;
}

class CurlHttps : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        authority = new TestAuthority();
        localhost = authority->issue("localhost", {"DNS:localhost"});
    }
    static void TearDownTestSuite() {
        delete authority;
        authority = nullptr;
    }
    static TestAuthority* authority;
    static TlsIdentity localhost;
};
TestAuthority* CurlHttps::authority = nullptr;
TlsIdentity CurlHttps::localhost;

TEST_F(CurlHttps, GetAndPutReachTheServerThroughTheAuthorityOfCaFile) {
    LoopbackServer server(localhost);
    server.answer("GET", "/UtcNow/", 200, "2025-12-18 12:00:00");
    server.answer("PUT", "/v2/Activation/x", 202, "");
    const auto client = makeCurlHttpClient();
    const Result<HttpReply> time =
        client->send(get(byName(server, "/UtcNow/"), authority->caFile()));
    ASSERT_TRUE(time.ok()) << time.error();
    EXPECT_EQ(time->status, 200);
    EXPECT_EQ(time->body, "2025-12-18 12:00:00");

    HttpRequest put = get(byName(server, "/v2/Activation/x"), authority->caFile());
    put.method = "PUT";
    put.headers = {{"TimeStamp", "1766059200"}, {"sign", "abc"}};
    const Result<HttpReply> activation = client->send(put);
    ASSERT_TRUE(activation.ok()) << activation.error();
    EXPECT_EQ(activation->status, 202);
    ASSERT_EQ(server.requestCount(), 2u);
    const auto sent = server.requests()[1];
    EXPECT_EQ(sent.method, "PUT");
    EXPECT_EQ(sent.header("Host"), "localhost:" + std::to_string(server.port()));
    EXPECT_EQ(sent.header("TimeStamp"), "1766059200");
    EXPECT_EQ(sent.header("sign"), "abc");
}

// Each server is one an https request must not trust; none of them sees the request.
TEST_F(CurlHttps, EachUntrustedServerIsRefusedBeforeTheRequest) {
    TestAuthority stranger("another authority");
    const TlsIdentity otherHost = authority->issue("other.example", {"DNS:other.example"});
    const TlsIdentity otherAuthority = stranger.issue("localhost", {"DNS:localhost"});
    struct Row {
        const char* name;
        TlsIdentity identity;
        int maxTlsVersion;
        bool byAddress;                // the URL names 127.0.0.1, which the certificate does not
        std::filesystem::path caFile;  // "" for the system's authorities
        const char* reason;            // in the TLS library's text
    };
    const Row rows[] = {
        {"certificate for another host", otherHost, 0, false, authority->caFile(), "subject name"},
        {"address the certificate does not name", localhost, 0, true, authority->caFile(),
         "subject name"},
        {"certificate of another authority", otherAuthority, 0, false, authority->caFile(),
         "certificate"},
        {"private authority against the system's", localhost, 0, false, "", "certificate"},
        {"server that speaks only TLS 1.1", localhost, TLS1_1_VERSION, false, authority->caFile(),
         ""},
    };
    const auto client = makeCurlHttpClient();
    for (const Row& row : rows) {
        LoopbackServer server(row.identity, row.maxTlsVersion);
        server.answer("GET", "/UtcNow/", 200, "2025-12-18 12:00:00");
        const std::string url = row.byAddress ? server.url("/UtcNow/") : byName(server, "/UtcNow/");
        const Result<HttpReply> reply = client->send(get(url, row.caFile));
        EXPECT_EQ(reply.code(), Errc::Tls) << row.name << ": " << reply.error();
        EXPECT_NE(reply.error().find(row.reason), std::string::npos)
            << row.name << ": " << reply.error();
        EXPECT_EQ(server.requestCount(), 0u) << row.name;
    }
}

// A server that speaks plain HTTP on the port an https URL names answers the handshake with
// an HTTP answer: a TLS failure at once, not a reply, not a time-out.
TEST_F(CurlHttps, APlainHttpServerFailsTheHandshake) {
    test::RawHttpServer plain;
    plain.setMode(test::RawMode::AnswerFirstBytes);
    plain.setAnswer(400, "Bad Request");
    const std::string url = "https://localhost:" + std::to_string(plain.port()) + "/UtcNow/";
    const Result<HttpReply> reply = makeCurlHttpClient()->send(get(url, authority->caFile()));
    EXPECT_EQ(reply.code(), Errc::Tls) << reply.error();
    EXPECT_NE(reply.error().find("is it a plain HTTP port?"), std::string::npos) << reply.error();
    EXPECT_EQ(plain.connectionCount(), 1u);
}

TEST_F(CurlHttps, ACaFileThatCannotServeIsABadSettingAndNothingIsSent) {
    test::TempDir dir;
    dir.write("empty.pem", "");
    dir.write("garbage.pem", "not a certificate\n");
    struct Row {
        std::filesystem::path caFile;
        const char* error;
    };
    const Row rows[] = {
        {dir / "missing.pem", "cannot be read: No such file or directory"},
        {dir.path(), ""},  // a folder opens, but holds no certificate
        {dir / "empty.pem", "holds no certificate"},
        {dir / "garbage.pem", "holds no certificate"},
    };
    LoopbackServer server(localhost);
    const auto client = makeCurlHttpClient();
    for (const Row& row : rows) {
        const Result<HttpReply> reply = client->send(get(byName(server, "/UtcNow/"), row.caFile));
        EXPECT_EQ(reply.code(), Errc::BadSetting) << row.caFile << ": " << reply.error();
        EXPECT_NE(reply.error().find("ca_file " + row.caFile.string()), std::string::npos)
            << reply.error();
        EXPECT_NE(reply.error().find(row.error), std::string::npos) << reply.error();
    }
    EXPECT_EQ(server.requestCount(), 0u);

    // A plain http URL never reads it.
    LoopbackServer plain;
    plain.answer("GET", "/UtcNow/", 200, "");
    const Result<HttpReply> reply = client->send(get(plain.url("/UtcNow/"), dir / "missing.pem"));
    EXPECT_TRUE(reply.ok()) << reply.error();
}

}  // namespace
}  // namespace zel
