// The two gateways: the outbox file (one JSON line per message) and the webhook (a POST).
#include "server/SmsGateway.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tests/support/RawHttpServer.h"
#include "tests/support/TempDir.h"

namespace zel::server {
namespace {

const SmsMessage kMessage{"13812345678", "042917", "text 042917", 1797592800};

std::vector<nlohmann::json> readLines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

TEST(OutboxGatewayTest, AppendsOneJsonLinePerMessage) {
    test::TempDir dir;
    const auto path = dir / "sub" / "outbox.jsonl";
    auto outbox = makeOutboxGateway(path, false, nullptr);
    ASSERT_TRUE(outbox->send(kMessage));
    ASSERT_TRUE(outbox->send(SmsMessage{"+86 139", "000001", "手机 000001", 1797592860}));
    const auto lines = readLines(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["phone"], "13812345678");
    EXPECT_EQ(lines[0]["code"], "042917");
    EXPECT_EQ(lines[0]["time"], "2026-12-18 11:20:00");
    EXPECT_EQ(lines[1]["phone"], "+86 139");
    EXPECT_EQ(lines[1]["text"], "手机 000001");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(OutboxGatewayTest, EchoPrintsTheMessageOnlyWhenAsked) {
    test::TempDir dir;
    std::ostringstream quiet;
    ASSERT_TRUE(makeOutboxGateway(dir / "a.jsonl", false, &quiet)->send(kMessage));
    EXPECT_EQ(quiet.str(), "");
    std::ostringstream echo;
    ASSERT_TRUE(makeOutboxGateway(dir / "b.jsonl", true, &echo)->send(kMessage));
    EXPECT_EQ(echo.str(), "SMS to 13812345678: text 042917\n");
}

TEST(OutboxGatewayTest, UnwritableOutboxIsAFailure) {
    test::TempDir dir;
    dir.write("file", "x");
    EXPECT_FALSE(makeOutboxGateway(dir / "file" / "outbox.jsonl", false, nullptr)->send(kMessage));
}

TEST(OutboxGatewayTest, SmsTextCarriesTheCodeInBothLanguages) {
    const std::string text = smsText("042917", 300);
    EXPECT_NE(text.find("您的验证码是 042917"), std::string::npos) << text;
    EXPECT_NE(text.find("verification code is 042917"), std::string::npos) << text;
    EXPECT_NE(text.find("5 minutes"), std::string::npos) << text;
}

TEST(WebhookGatewayTest, PostsTheMessageAsJson) {
    test::RawHttpServer server;
    server.setAnswer(200, "ok");
    auto webhook = makeWebhookGateway(server.url("/sms/send"));
    ASSERT_TRUE(webhook->send(kMessage));
    ASSERT_EQ(server.requestCount(), 1u);
    const auto request = server.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/sms/send");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    const auto body = nlohmann::json::parse(request.body);
    EXPECT_EQ(body["phone"], "13812345678");
    EXPECT_EQ(body["code"], "042917");
    EXPECT_EQ(body["text"], "text 042917");
}

TEST(WebhookGatewayTest, ErrorStatusAndDeadServerAreFailures) {
    test::RawHttpServer server;
    server.setAnswer(500, "down");
    EXPECT_FALSE(makeWebhookGateway(server.url("/sms"))->send(kMessage));
    const test::DeadPort deadPort;
    const std::string dead = "http://" + deadPort.host();
    EXPECT_FALSE(makeWebhookGateway(dead + "/sms", 2000)->send(kMessage));
}

// A self-signed certificate (its own authority) for the subject alternative names `names`, made
// with the openssl command line; false when it could not be made.
bool makeCertificate(const std::filesystem::path& dir, const std::string& stem,
                     const std::string& names) {
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=zel-test -addext subjectAltName=" +
        names + " -keyout '" + (dir / (stem + ".key")).string() + "' -out '" +
        (dir / (stem + ".pem")).string() + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// An https webhook on loopback that counts the messages it was given.
class TlsWebhook {
public:
    TlsWebhook(const std::filesystem::path& certificate, const std::filesystem::path& key)
        : server_(certificate.c_str(), key.c_str()) {
        server_.Post("/sms", [this](const httplib::Request& request, httplib::Response& response) {
            if (nlohmann::json::parse(request.body, nullptr, false).value("code", "") ==
                kMessage.code) {
                ++received_;
            }
            response.set_content("ok", "text/plain");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) {
            std::this_thread::yield();
        }
    }
    ~TlsWebhook() {
        server_.stop();
        thread_.join();
    }
    bool valid() { return server_.is_valid(); }
    int port() const { return port_; }
    int received() const { return received_.load(); }

private:
    httplib::SSLServer server_;
    int port_ = 0;
    std::atomic<int> received_{0};
    std::thread thread_;
};

TEST(WebhookGatewayTest, HttpsDeliversOnlyToATrustedServerOfTheUrlsHost) {
    const test::TempDir dir;
    ASSERT_TRUE(makeCertificate(dir.path(), "local", "IP:127.0.0.1,DNS:localhost"));
    ASSERT_TRUE(makeCertificate(dir.path(), "other", "DNS:sms.example.org"));
    const auto pem = [&](const char* stem) { return (dir.path() / stem).string() + ".pem"; };
    struct Row {
        const char* name;
        const char* served;  // the certificate the server shows
        std::string host;
        std::string authorities;  // "": the system's
        bool delivered;
        const char* error;
    };
    const Row rows[] = {
        {"trusted, by address", "local", "127.0.0.1", pem("local"), true, ""},
        {"trusted, by name", "local", "localhost", pem("local"), true, ""},
        {"not among the system's authorities", "local", "127.0.0.1", "", false,
         "certificate verify failed"},
        {"trusted but for another host", "other", "127.0.0.1", pem("other"), false,
         "certificate verify failed"},
        {"an authority that signed another", "local", "127.0.0.1", pem("other"), false,
         "certificate verify failed"},
    };
    for (const Row& row : rows) {
        TlsWebhook server(dir.path() / (std::string(row.served) + ".pem"),
                          dir.path() / (std::string(row.served) + ".key"));
        ASSERT_TRUE(server.valid()) << row.name;
        const std::string url =
            "https://" + row.host + ":" + std::to_string(server.port()) + "/sms?token=s3cret";
        const Status sent = makeWebhookGateway(url, 5000, row.authorities)->send(kMessage);
        EXPECT_EQ(static_cast<bool>(sent), row.delivered) << row.name << ": " << sent.error();
        EXPECT_EQ(server.received(), row.delivered ? 1 : 0) << row.name;
        if (!row.delivered) {
            EXPECT_EQ(sent.error().rfind("webhook unreachable: ", 0), 0u) << sent.error();
            EXPECT_NE(sent.error().find(row.error), std::string::npos) << sent.error();
            // Neither the code nor the URL's secret shows in the message.
            EXPECT_EQ(sent.error().find("s3cret"), std::string::npos) << sent.error();
            EXPECT_EQ(sent.error().find(kMessage.code), std::string::npos) << sent.error();
        }
    }
}

}  // namespace
}  // namespace zel::server
