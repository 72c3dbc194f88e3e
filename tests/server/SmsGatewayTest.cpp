// The two gateways: the outbox file (one JSON line per message) and the webhook (a POST).
#include "server/SmsGateway.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/RawHttpServer.h"
#include "tests/support/TempDir.h"

namespace zel::server {
namespace {

// Checks both message gateways by what they leave behind: lines and file mode on disk, echoed text
// in a string stream, or the request a local HTTP server recorded. Most tests send this one shared
// constant, so the expected phone, code and text repeat its fields. Each test builds its own
// gateway and its own directory or server, so none depends on another having run.
const SmsMessage kMessage{"13812345678", "042917", "text 042917", 1797592800};

// A file that can't be opened gives an empty vector, while a blank or malformed line makes parse
// throw and fails the test.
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
    // Stops the test here if a line is missing, since the indexing below would run past the
    // vector.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["phone"], "13812345678");
    EXPECT_EQ(lines[0]["code"], "042917");
    // 1797592800 is 20805 whole days plus 40800 seconds, which is 11:20:00 in UTC with no local
    // offset.
    EXPECT_EQ(lines[0]["time"], "2026-12-18 11:20:00");
    EXPECT_EQ(lines[1]["phone"], "+86 139");
    EXPECT_EQ(lines[1]["text"], "手机 000001");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
    // the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(OutboxGatewayTest, EchoPrintsTheMessageOnlyWhenAsked) {
    test::TempDir dir;
    std::ostringstream quiet;
    // A real stream is passed with the flag off, so the silence comes from the flag and not from a
    // null stream.
    ASSERT_TRUE(makeOutboxGateway(dir / "a.jsonl", false, &quiet)->send(kMessage));
    EXPECT_EQ(quiet.str(), "");
    std::ostringstream echo;
    ASSERT_TRUE(makeOutboxGateway(dir / "b.jsonl", true, &echo)->send(kMessage));
    EXPECT_EQ(echo.str(), "SMS to 13812345678: text 042917\n");
}

TEST(OutboxGatewayTest, UnwritableOutboxIsAFailure) {
    test::TempDir dir;
    dir.write("file", "x");
    // The parent of this path is a regular file, so no directory can be made there, whatever the
    // user's permissions.
    EXPECT_FALSE(makeOutboxGateway(dir / "file" / "outbox.jsonl", false, nullptr)->send(kMessage));
}

TEST(OutboxGatewayTest, SmsTextCarriesTheCodeInBothLanguages) {
    const std::string text = smsText("042917", 300);
    EXPECT_NE(text.find("您的验证码是 042917"), std::string::npos) << text;
    EXPECT_NE(text.find("verification code is 042917"), std::string::npos) << text;
    // The 300 passed above is in seconds, and 300 / 60 gives the 5 minutes.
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
    // The server does answer here, so a completed exchange with status 500 must still count as a
    // failed send.
    EXPECT_FALSE(makeWebhookGateway(server.url("/sms"))->send(kMessage));
    const test::DeadPort deadPort;
    const std::string dead = "http://" + deadPort.host();
    EXPECT_FALSE(makeWebhookGateway(dead + "/sms", 2000)->send(kMessage));
}

}  // namespace
}  // namespace zel::server
