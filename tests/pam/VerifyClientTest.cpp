// The module's one request against real servers on loopback: what goes out, which answers are
// read, and that a server which misbehaves costs at most the budget.
#include "pam/VerifyClient.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LoopbackServer.h"
#include "tests/support/RawHttpServer.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace zel::pam {
namespace {

using namespace std::chrono_literals;
using test::RawHttpServer;
using test::RawMode;

// Each test starts a server on loopback, calls verifyCode once or more with a URL, the key, a user
// and a code, then checks the outcome together with what the server saw. The outcome carries a
// verdict, the HTTP status and a detail text that tells failures apart. Counting connections and
// requests on the server's side proves what the outcome alone cannot: that nothing was sent, sent
// twice or sent elsewhere.
constexpr const char* kKey = "test-key-0123456789abcdef";

// The default budget of three seconds is ample for loopback, so only a test about time passes its
// own.
VerifyRequest to(const std::string& url, std::chrono::milliseconds timeout = 3000ms) {
    return VerifyRequest{url, "", timeout};
}

TEST(VerifyClient, SendsOnePostWithTheKeyAndTheEscapedName) {
    RawHttpServer server;
    server.setAnswer(200, R"({"ok":true})");
    const VerifyOutcome outcome =
        verifyCode(to(server.url("/v2/Verify")), kKey, "al\"ice", "123456");
    EXPECT_EQ(outcome.verdict, Verdict::Accepted) << outcome.detail;
    EXPECT_EQ(outcome.status, 200);
    // Asserted and not just expected, because the next line indexes the list and would read past
    // its end if no request had come.
    ASSERT_EQ(server.requestCount(), 1u);
    const test::RawRequest request = server.requests()[0];
    EXPECT_EQ(request.requestLine, "POST /v2/Verify HTTP/1.1");
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(request.headerCount("Authorization"), 1u);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // For some POST bodies libcurl adds an Expect header by itself and waits for the server's
    // go-ahead, which would cost part of the budget.
    EXPECT_FALSE(request.hasHeader("Expect"));
    EXPECT_FALSE(request.hasHeader("User-Agent"));
    const nlohmann::json body = nlohmann::json::parse(request.body);
    // Comparing parsed JSON leaves the order of the members and the way the quote is escaped open,
    // and still refuses an extra member.
    EXPECT_EQ(body, (nlohmann::json{{"user", "al\"ice"}, {"code", "123456"}}));
}

TEST(VerifyClient, TheServicesRefusalsAreRead) {
    RawHttpServer server;
    const struct {
        int status;
        const char* body;
        Verdict verdict;
    } rows[] = {
        {401, R"({"ok":false,"error":"wrong code"})", Verdict::WrongCode},
        {401, R"({"ok":false,"error":"code already used"})", Verdict::UsedCode},
        {404, R"({"ok":false,"error":"phone not bound"})", Verdict::UnknownUser},
        {423, R"({"ok":false,"error":"phone locked"})", Verdict::Locked},
        {503, R"({"ok":false,"error":"storage unavailable"})", Verdict::Unavailable},
    };
    for (const auto& row : rows) {
        server.setAnswer(row.status, row.body);
        // The code here is not six digits, yet the server's status comes back: verifyCode sends
        // what it is given, and the form of the code has to be checked before the call.
        const VerifyOutcome outcome = verifyCode(to(server.url("/v2/Verify")), kKey, "u", "1");
        EXPECT_EQ(outcome.verdict, row.verdict) << row.status << " " << row.body;
        EXPECT_EQ(outcome.status, row.status);
    }
}

TEST(VerifyClient, AServerThatMisbehavesIsUnavailable) {
    const struct {
        RawMode mode;
        const char* detail;
    } rows[] = {
        {RawMode::Garbage, "transfer failed"},
        {RawMode::CloseAtOnce, "transfer failed"},
        {RawMode::CloseMidBody, "transfer failed"},
    };
    for (const auto& row : rows) {
        // A new server for each row keeps one row's mode and counts out of the next.
        RawHttpServer server;
        // Read whole, this answer would be an acceptance, so the verdict below shows that a broken
        // transfer is never judged by what was meant to arrive.
        server.setAnswer(200, R"({"ok":true,"padding":"................................"})");
        server.setMode(row.mode);
        const VerifyOutcome outcome = verifyCode(to(server.url("/v2/Verify")), kKey, "u", "1");
        EXPECT_EQ(outcome.verdict, Verdict::Unavailable) << static_cast<int>(row.mode);
        EXPECT_EQ(outcome.detail, row.detail);
    }
}

TEST(VerifyClient, ARedirectIsNotFollowed) {
    RawHttpServer target;
    target.setAnswer(200, R"({"ok":true})");
    test::LoopbackServer server;
    server.answer("POST", "/v2/Verify", 302, "");
    // A redirect's answer is no verdict; the Location is never asked.
    const VerifyOutcome outcome = verifyCode(to(server.url("/v2/Verify")), kKey, "u", "1");
    EXPECT_EQ(outcome.verdict, Verdict::Unavailable);
    EXPECT_EQ(target.connectionCount(), 0u);
}

TEST(VerifyClient, TheAnswerIsBounded) {
    RawHttpServer server;
    // The answer is a well-formed acceptance that is merely too long: 16 characters before the
    // filling and 2 after it put it 18 bytes over the limit. The detail text shows that its size
    // was the reason and not its content.
    std::string body = R"({"ok":true,"x":")";
    body.append(kMaxAnswerBytes, 'x');
    body.append("\"}");
    server.setAnswer(200, body);
    const VerifyOutcome outcome = verifyCode(to(server.url("/v2/Verify")), kKey, "u", "1");
    EXPECT_EQ(outcome.verdict, Verdict::Unavailable);
    EXPECT_EQ(outcome.detail, "answer larger than 16 KiB");
}

TEST(VerifyClient, TheBudgetCoversTheWholeRequest) {
    // A server that never answers, and one that answers a byte at a time, slower than the
    // budget allows: neither holds the login past it.
    for (const RawMode mode : {RawMode::NeverAnswer, RawMode::Trickle}) {
        RawHttpServer server;
        std::string body = R"({"ok":true})";
        // Blanks after the object leave the JSON valid and only make the answer longer. At 20 ms a
        // byte these 200 alone take 4 s, ten times the budget of 400 ms.
        body.append(200, ' ');
        server.setAnswer(200, body);
        server.setTrickleDelayMs(20);  // 230 bytes: 4.6 s
        server.setMode(mode);
        // A steady clock is not moved when the system time is set, so the bounds below hold.
        const auto started = std::chrono::steady_clock::now();
        const VerifyOutcome outcome =
            verifyCode(to(server.url("/v2/Verify"), 400ms), kKey, "u", "123456");
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(outcome.verdict, Verdict::Unavailable);
        EXPECT_EQ(outcome.detail, "timed out");
        EXPECT_EQ(outcome.status, 0);
        // The lower bound shows that the call really waited and did not fail early, with 10 ms
        // allowed for a timer that fires a little soon. The upper bound leaves a slow machine one
        // second beyond the budget.
        EXPECT_GE(took, 390ms);
        EXPECT_LT(took, 1400ms);
        EXPECT_EQ(server.connectionCount(), 1u) << "no retry";
    }
}

TEST(VerifyClient, ADeadServiceIsUnavailableAtOnce) {
    const test::DeadPort dead;
    const auto started = std::chrono::steady_clock::now();
    const VerifyOutcome outcome =
        verifyCode(to("http://" + dead.host() + "/v2/Verify"), kKey, "u", "123456");
    EXPECT_EQ(outcome.verdict, Verdict::Unavailable);
    EXPECT_EQ(outcome.detail, "could not connect");
    // The bound lies below the default budget of three seconds, so a call that only ended by
    // running out of time would not pass.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST(VerifyClient, TheEnvironmentNamesNoProxy) {
    // In sudo the environment is the caller's: a proxy there would see the key and the code.
    RawHttpServer proxy;
    // The proxy would accept and the server refuses, so the verdict alone tells which of the two
    // was asked.
    proxy.setAnswer(200, R"({"ok":true})");
    RawHttpServer server;
    server.setAnswer(401, R"({"ok":false,"error":"wrong code"})");
    // For http URLs libcurl reads this variable in lower case only; ALL_PROXY is its fallback for
    // any scheme.
    const test::ScopedEnv http("http_proxy", proxy.url(""));
    const test::ScopedEnv all("ALL_PROXY", proxy.url(""));
    const VerifyOutcome outcome = verifyCode(to(server.url("/v2/Verify")), kKey, "u", "123456");
    EXPECT_EQ(outcome.verdict, Verdict::WrongCode);
    EXPECT_EQ(proxy.connectionCount(), 0u);
}

TEST(VerifyClient, NoRequestWhileSslKeyLogFileIsSet) {
    RawHttpServer server;
    server.setAnswer(200, R"({"ok":true})");
    const test::TempDir dir;
    const std::string keylog = (dir / "keys").string();
    // TLS libraries may write session secrets to the file this variable names. The URL is plain
    // http, so no such secret exists here: the refusal comes from the variable being set, before
    // any connection.
    const test::ScopedEnv env("SSLKEYLOGFILE", keylog);
    const VerifyOutcome outcome = verifyCode(to(server.url("/v2/Verify")), kKey, "u", "123456");
    EXPECT_EQ(outcome.verdict, Verdict::Misconfigured);
    EXPECT_EQ(server.connectionCount(), 0u);
    EXPECT_FALSE(std::filesystem::exists(keylog));
}

TEST(VerifyClient, OnlyHttpAndHttps) {
    // libcurl can also read file URLs, which would let a local file take the place of the
    // service's answer.
    const VerifyOutcome outcome = verifyCode(to("file:///etc/passwd"), kKey, "u", "123456");
    EXPECT_EQ(outcome.verdict, Verdict::Unavailable);
}

TEST(VerifyClient, ManyLoginsAtOnceShareNothing) {
    // A threaded daemon: libcurl's set-up is taken and given back by every request, from eight
    // threads at once. (The server takes one connection at a time; the others wait in its
    // backlog, their set-up and clean-up still running beside each other.)
    RawHttpServer server;
    server.setAnswer(200, R"({"ok":true})");
    // The threads only count; the comparison is made once, after all of them have ended.
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                if (verifyCode(to(server.url("/v2/Verify")), kKey, "u", "123456").verdict ==
                    Verdict::Accepted) {
                    ++accepted;
                }
            }
        });
    }
    // The threads use the server and the counter by reference, so they must end before either is
    // read or destroyed.
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(accepted.load(), 80);
    // Eight threads with ten logins each make 80 requests, so none was lost and none was repeated.
    EXPECT_EQ(server.requestCount(), 80u);
}

}  // namespace
}  // namespace zel::pam
