// The two gateways: the outbox file (one JSON line per message) and the webhook (a POST).
#include "server/sms/SmsGateway.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tests/support/OpensslHmac.h"
#include "tests/support/RawHttpServer.h"
#include "tests/support/TempDir.h"

namespace zel::server {
namespace {

// The fields are phone, code, text and send time in seconds since the epoch. The code starts with
// a zero, so a gateway that turned it into a number anywhere would fail the comparisons below.
const SmsMessage kMessage{"13812345678", "042917", "text 042917", 1797592800};

// A missing file gives an empty list. A line that isn't complete JSON, a blank one included, makes
// parse throw and so fails the calling test.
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
    // Nothing here makes "sub", so the gateway has to create the missing parent directory itself.
    const auto path = dir / "sub" / "outbox.jsonl";
    auto outbox = makeOutboxGateway(path, false, nullptr);
    ASSERT_TRUE(outbox->send(kMessage));
    // Sent through the same gateway, so the count of two below shows that a later message neither
    // replaces the first nor shares its line. The space, the plus sign and the non-ASCII text must
    // come back from the JSON unchanged.
    ASSERT_TRUE(outbox->send(SmsMessage{"+86 139", "000001", "手机 000001", 1797592860}));
    const auto lines = readLines(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["phone"], "13812345678");
    EXPECT_EQ(lines[0]["code"], "042917");
    // The time is written in UTC: 1797592800 is 40800 seconds past midnight of that day, which is
    // 11 hours 20 minutes.
    EXPECT_EQ(lines[0]["time"], "2026-12-18 11:20:00");
    EXPECT_EQ(lines[1]["phone"], "+86 139");
    EXPECT_EQ(lines[1]["text"], "手机 000001");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The file holds live codes and phone numbers, so only its owner may read or write it. The
    // mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(OutboxGatewayTest, EchoPrintsTheMessageOnlyWhenAsked) {
    test::TempDir dir;
    std::ostringstream quiet;
    // A stream is passed here too, so it is the flag alone that keeps the gateway quiet.
    ASSERT_TRUE(makeOutboxGateway(dir / "a.jsonl", false, &quiet)->send(kMessage));
    EXPECT_EQ(quiet.str(), "");
    std::ostringstream echo;
    ASSERT_TRUE(makeOutboxGateway(dir / "b.jsonl", true, &echo)->send(kMessage));
    EXPECT_EQ(echo.str(), "SMS to 13812345678: text 042917\n");
}

TEST(OutboxGatewayTest, UnwritableOutboxIsAFailure) {
    test::TempDir dir;
    // A regular file stands where the outbox needs a directory. This fails for every user, while a
    // directory without write permission would not stop root.
    dir.write("file", "x");
    EXPECT_FALSE(makeOutboxGateway(dir / "file" / "outbox.jsonl", false, nullptr)->send(kMessage));
}

TEST(OutboxGatewayTest, SmsTextCarriesTheCodeInBothLanguages) {
    // The lifetime goes in as seconds and is shown in minutes: 300 / 60 gives the "5 minutes"
    // looked for below.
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
    // Exactly one request: a successful delivery is not repeated. It is an ASSERT because the next
    // line indexes the list.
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

TEST(WebhookGatewayTest, SignsTheBodyWithTheWebhookSecret) {
    test::TempDir dir;
    const std::string key = "relay-shared-secret-0123456789";
    test::RawHttpServer server;
    server.setAnswer(200, "ok");
    // The arguments after the URL are the deadline in milliseconds, the file of trusted
    // authorities ("" for the system's) and the signer. The second gateway leaves them all at
    // their defaults and so must send no signature.
    ASSERT_TRUE(makeWebhookGateway(server.url("/sms"), 5000, "", BodySigner(key))->send(kMessage));
    ASSERT_TRUE(makeWebhookGateway(server.url("/sms"))->send(kMessage));
    ASSERT_EQ(server.requestCount(), 2u);
    const auto signedOne = server.requests()[0];
    ASSERT_EQ(signedOne.headerCount(kSignatureHeader), 1u);
    // The expected value comes from the openssl command line, not from BodySigner, so the two
    // implementations check each other. It is taken over the body exactly as received, since JSON
    // parsed and written again could differ in its bytes.
    const std::string expected = test::opensslHmacSha256(dir.path(), key, signedOne.body);
    // An HMAC-SHA256 is 32 bytes, so 64 hex digits. Without this check an empty result would show
    // up only as a puzzling mismatch below.
    ASSERT_EQ(expected.size(), 64u) << "the openssl command line gave no HMAC";
    EXPECT_EQ(signedOne.header(kSignatureHeader), "sha256=" + expected);
    // Another key, or another body, does not give that signature.
    EXPECT_NE(BodySigner(key + "x").signature(signedOne.body), "sha256=" + expected);
    EXPECT_NE(BodySigner(key).signature(signedOne.body + " "), "sha256=" + expected);
    EXPECT_FALSE(server.requests()[1].hasHeader(kSignatureHeader)) << "no secret, no signature";
}

// A loopback server that accepts and never answers: the delivery gives up at its deadline.
TEST(WebhookGatewayTest, ASilentServerCostsOneDeadline) {
    test::RawHttpServer server;
    server.setMode(test::RawMode::NeverAnswer);
    const auto start = std::chrono::steady_clock::now();
    // The deadline is 300 ms. The bound of 10 seconds further down is deliberately loose, so that
    // a busy machine does not fail the test while a wait without end still does.
    const Status sent = makeWebhookGateway(server.url("/sms"), 300)->send(kMessage);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(sent);
    EXPECT_NE(sent.error().find("timeout"), std::string::npos) << sent.error();
    EXPECT_LT(took, std::chrono::seconds(10)) << "the deadline did not end the wait";
}

TEST(WebhookGatewayTest, ErrorStatusAndDeadServerAreFailures) {
    test::RawHttpServer server;
    server.setAnswer(500, "down");
    // The exchange itself succeeds here, so the result must depend on the HTTP status and not only
    // on the request getting through.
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
    // Zero means that the shell ran and openssl succeeded. A missing openssl gives a non-zero
    // status and so false as well.
    return std::system(command.c_str()) == 0;
}

// An https webhook on loopback that counts the messages it was given.
class TlsWebhook {
public:
    // Returns only once the server is listening, so a test can connect at once and the
    // destructor's stop() finds a running server to end.
    TlsWebhook(const std::filesystem::path& certificate, const std::filesystem::path& key)
        : server_(certificate.c_str(), key.c_str()) {
        server_.Post("/sms", [this](const httplib::Request& request, httplib::Response& response) {
            // Only a message with the expected code is counted, but the answer is the same either
            // way; received() therefore tells more than the delivery's own result.
            if (nlohmann::json::parse(request.body, nullptr, false).value("code", "") ==
                kMessage.code) {
                ++received_;
            }
            response.set_content("ok", "text/plain");
        });
        // Binding is kept apart from listening so that the port is known, and stored, before the
        // other thread starts.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) {
            std::this_thread::yield();
        }
    }
    ~TlsWebhook() {
        // stop() makes listen_after_bind return, which lets the join finish. The join is needed
        // because destroying a std::thread that is still joinable ends the process.
        server_.stop();
        thread_.join();
    }
    bool valid() { return server_.is_valid(); }
    int port() const { return port_; }
    int received() const { return received_.load(); }

private:
    httplib::SSLServer server_;
    int port_ = 0;
    // Atomic because the handler runs on the server's threads while the test reads the count from
    // its own.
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
    // The first two rows show that both kinds of name in the certificate are accepted. Each of the
    // others breaks one condition: no matching authority among the system's, a trusted certificate
    // for the wrong host, and the right host under the wrong authority. All three must fail in
    // certificate verification, that is, before any request is sent.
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
        // A new server for each row, so that its count starts at zero and a delivery in one row
        // cannot hide a missing one in the next.
        TlsWebhook server(dir.path() / (std::string(row.served) + ".pem"),
                          dir.path() / (std::string(row.served) + ".key"));
        ASSERT_TRUE(server.valid()) << row.name;
        const std::string url =
            "https://" + row.host + ":" + std::to_string(server.port()) + "/sms?token=s3cret";
        const Status sent = makeWebhookGateway(url, 5000, row.authorities)->send(kMessage);
        EXPECT_EQ(static_cast<bool>(sent), row.delivered) << row.name << ": " << sent.error();
        // Checked on the server's side too: a refused certificate must mean that the code never
        // left, not merely that an error was reported.
        EXPECT_EQ(server.received(), row.delivered ? 1 : 0) << row.name;
        if (!row.delivered) {
            // rfind with position 0 can match only at the start, so this tests for a prefix.
            EXPECT_EQ(sent.error().rfind("webhook unreachable: ", 0), 0u) << sent.error();
            EXPECT_NE(sent.error().find(row.error), std::string::npos) << sent.error();
            // Neither the code nor the URL's secret shows in the message.
            EXPECT_EQ(sent.error().find("s3cret"), std::string::npos) << sent.error();
            EXPECT_EQ(sent.error().find(kMessage.code), std::string::npos) << sent.error();
        }
    }
}

// An https webhook that answers one request and then keeps the connection open without a word
// (as a server keeping it for another request does) until the test ends.
class HoldingTlsWebhook {
public:
    // Each setup step runs only if the ones before it succeeded, and the outcome is kept in
    // valid_. After a failure no thread is started, and the destructor allows for that.
    HoldingTlsWebhook(const std::filesystem::path& certificate, const std::filesystem::path& key)
        : tls_(SSL_CTX_new(TLS_server_method())), listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
        valid_ = tls_ != nullptr &&
                 SSL_CTX_use_certificate_chain_file(tls_, certificate.c_str()) == 1 &&
                 SSL_CTX_use_PrivateKey_file(tls_, key.c_str(), SSL_FILETYPE_PEM) == 1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port in `address` is still zero, so the system picks a free one; getsockname then
        // writes it back into `address` for port_ to be read from.
        valid_ = valid_ && ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                 ::listen(listener_, 4) == 0 &&
                 ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        port_ = ntohs(address.sin_port);
        if (valid_) {
            thread_ = std::thread([this] { serveOne(); });
        }
    }
    // Releases serveOne from its wait, joins it, and only then closes the listener and frees the
    // TLS context, both of which that thread uses. The join returns once serveOne has had its one
    // client.
    ~HoldingTlsWebhook() {
        {
            // The flag is set under the mutex so that the change cannot fall between serveOne's
            // check of done_ and its going to sleep, where the notification would be lost.
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        ended_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(listener_);
        SSL_CTX_free(tls_);
    }
    bool valid() const { return valid_; }
    int port() const { return port_; }

private:
    void serveOne() {
        const int client = ::accept(listener_, nullptr, nullptr);
        SSL* ssl = SSL_new(tls_);
        SSL_set_fd(ssl, client);
        if (SSL_accept(ssl) == 1) {
            std::string request;
            char chunk[4096];
            // Reads until the message's "code" key has arrived, or the client closes or fails.
            // Headers and body may come in separate reads, so the pieces are gathered in one
            // string and a key split between two of them is still found.
            for (int n; request.find("\"code\"") == std::string::npos &&
                        (n = SSL_read(ssl, chunk, sizeof chunk)) > 0;) {
                request.append(chunk, static_cast<std::size_t>(n));
            }
            // Content-Length tells the client where the answer ends, so it has no need to wait for
            // the connection to close.
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
            SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
            std::unique_lock lock(mutex_);
            // The connection stays open and silent here until the destructor sets done_.
            ended_.wait(lock, [this] { return done_; });
        }
        // SSL_free does not close a descriptor given with SSL_set_fd, so the socket is closed
        // separately.
        SSL_free(ssl);
        ::close(client);
    }

    SSL_CTX* tls_;
    int listener_;
    int port_ = 0;
    bool valid_ = false;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread thread_;
};

TEST(WebhookGatewayTest, HttpsDeliveryEndsWithTheAnswerNotWithTheServersClose) {
    const test::TempDir dir;
    ASSERT_TRUE(makeCertificate(dir.path(), "local", "IP:127.0.0.1"));
    const HoldingTlsWebhook server(dir.path() / "local.pem", dir.path() / "local.key");
    ASSERT_TRUE(server.valid());
    // A deadline far past the wait below: only not waiting for the server's close ends in time.
    auto webhook = makeWebhookGateway("https://127.0.0.1:" + std::to_string(server.port()) + "/sms",
                                      120000, (dir.path() / "local.pem").string());
    // Runs on its own thread so that the wait can be bounded. If the check below fails, the
    // future's destructor still blocks until send returns, and the server, declared earlier, is
    // released only after that; the delivery's own deadline of 120 seconds is then what ends the
    // test.
    auto sent = std::async(std::launch::async, [&] { return webhook->send(kMessage); });
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the delivery waited for the server to close the connection";
    const Status status = sent.get();
    EXPECT_TRUE(status) << status.error();
}

}  // namespace
}  // namespace zel::server
