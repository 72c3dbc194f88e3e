// The libcurl client against real servers on loopback: what goes out on the wire, what comes
// back, and how each kind of failure is reported.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/HttpClient.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/RawHttpServer.h"

namespace zel {
namespace {

using test::LoopbackServer;
using test::RawHttpServer;
using test::RawMode;

// Used where the server gives no usable answer. The cases that expect a transfer error must fail
// within these 300 ms, or they would be reported as a timeout instead.
constexpr std::chrono::milliseconds kShort{300};

// The status of a reply; -1 when none came.
int statusOf(const Result<HttpReply>& reply) {
    // The result is tested before it is dereferenced, so a failed send gives -1, which no HTTP
    // status equals, and the comparison fails instead of reading an absent reply.
    return reply ? reply->status : -1;
}

// The method is left at the default of HttpRequest, which the tests expect to go out as GET. Five
// seconds bound a hang; tests about timeouts set their own value.
HttpRequest get(const std::string& url) {
    HttpRequest request;
    request.url = url;
    request.timeout = std::chrono::milliseconds(5000);
    return request;
}

// Starts from get(), so both methods share the same timeout. The headers are a vector of pairs and
// not a map because their order is itself checked.
HttpRequest put(const std::string& url, std::vector<std::pair<std::string, std::string>> headers) {
    HttpRequest request = get(url);
    request.method = "PUT";
    request.headers = std::move(headers);
    return request;
}

TEST(CurlHttpClient, GetReturnsStatusAndBody) {
    LoopbackServer server;
    server.answer("GET", "/UtcNow/", 200, "2025-12-18 12:00:00");
    const auto client = makeCurlHttpClient();
    const Result<HttpReply> response = client->send(get(server.url("/UtcNow/")));
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(statusOf(response), 200);
    EXPECT_EQ(response->body, "2025-12-18 12:00:00");
    ASSERT_EQ(server.requestCount(), 1u);
    // The count is asserted first, because indexing an empty list would be undefined behaviour and
    // end the run instead of failing this one test.
    const auto request = server.requests()[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/UtcNow/");
    EXPECT_EQ(request.bodyLength, 0u);
    EXPECT_EQ(request.header("Host"), server.hostPort());
    EXPECT_EQ(request.header("Accept"), "*/*");
    EXPECT_FALSE(request.hasHeader("REMOTE_ADDR"));  // the server library's own entry
    EXPECT_FALSE(request.hasHeader("User-Agent"));
}

TEST(CurlHttpClient, PutSendsOnlyTheGivenHeadersInOrderAndNoBody) {
    // The raw server keeps the bytes as they arrived, which the checks on header order and on the
    // end of the request depend on.
    RawHttpServer server;
    server.setAnswer(202, "");
    const auto client = makeCurlHttpClient();
    const Result<HttpReply> response = client->send(
        put(server.url("/v2/Activation/x"), {{"TimeStamp", "1766059200"}, {"sign", "abc"}}));
    EXPECT_EQ(statusOf(response), 202) << response.error();
    ASSERT_EQ(server.requestCount(), 1u);
    const auto request = server.requests()[0];
    EXPECT_EQ(request.requestLine, "PUT /v2/Activation/x HTTP/1.1");
    // curl's own Host and Accept, then ours in the order given; no body, so Content-Length 0.
    const std::vector<std::string> expected = {"Host", "Accept", "TimeStamp", "sign",
                                               "Content-Length"};
    EXPECT_EQ(request.headerNames(), expected) << request.raw;
    EXPECT_EQ(request.header("Host"), server.hostPort());
    EXPECT_EQ(request.header("TimeStamp"), "1766059200");
    EXPECT_EQ(request.header("sign"), "abc");
    EXPECT_EQ(request.header("Content-Length"), "0");
    // libcurl can add these by itself: Expect for larger uploads, and a chunked Transfer-Encoding
    // when the length of a body is not known. A PUT with an explicit length of 0 needs neither.
    EXPECT_FALSE(request.hasHeader("Expect"));
    EXPECT_FALSE(request.hasHeader("User-Agent"));
    EXPECT_FALSE(request.hasHeader("Transfer-Encoding"));
    EXPECT_TRUE(request.body.empty());
    // The head ends the request: not one byte follows it.
    EXPECT_EQ(request.raw.size(), request.raw.find("\r\n\r\n") + 4);
}

TEST(CurlHttpClient, GetSendsNoHeaderOfItsOwnBeyondHostAndAccept) {
    RawHttpServer server;
    const auto client = makeCurlHttpClient();
    EXPECT_EQ(statusOf(client->send(get(server.url("/lookup?id=1")))), 200);
    ASSERT_EQ(server.requestCount(), 1u);
    const auto request = server.requests()[0];
    EXPECT_EQ(request.requestLine, "GET /lookup?id=1 HTTP/1.1");
    // The whole list is compared, so an extra header fails the test under any name. Unlike the PUT
    // above, a GET carries no Content-Length.
    EXPECT_EQ(request.headerNames(), (std::vector<std::string>{"Host", "Accept"})) << request.raw;
}

TEST(CurlHttpClient, UrlCharactersGoOutUnchanged) {
    RawHttpServer server;
    const auto client = makeCurlHttpClient();
    // Each target would change under some usual tidying of URLs: with dot segments removed,
    // "/a/../b/./c" would go out as "/b/c", and with escaping applied again, "%2D" would become
    // "%252D".
    const std::vector<std::string> targets = {
        "/v2/Activation/PN6F-tFke9e-0Myjoc$$5Q==",
        "/v2/Activation/a$b-c=,123456/?device=ios&platform=ios&model=x&version=1",
        "/a/../b/./c",
        "/already%2Descaped%20",
    };
    for (const auto& target : targets) {
        // Forgets the previous target's request, so that the count of 1 and the entry at index 0
        // belong to this target.
        server.clear();
        EXPECT_EQ(statusOf(client->send(put(server.url(target), {}))), 200) << target;
        ASSERT_EQ(server.requestCount(), 1u) << target;
        EXPECT_EQ(server.requests()[0].target, target);
    }
}

struct MalformedCase {
    const char* name;
    // GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the
    // raw bytes of the struct.
    friend void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }
    std::string url;  // "PORT" stands for the live server's port
};

class CurlMalformedUrl : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(CurlMalformedUrl, NothingIsSent) {
    RawHttpServer server;
    std::string url = GetParam().url;
    // The port is known only once the server runs, so it is filled in here. Rows without the
    // marker, such as the empty URL, are sent as they stand.
    if (const auto at = url.find("PORT"); at != std::string::npos) {
        url.replace(at, 4, std::to_string(server.port()));
    }
    const auto client = makeCurlHttpClient();
    for (const char* method : {"GET", "PUT"}) {
        HttpRequest request = get(url);
        request.method = method;
        const Result<HttpReply> response = client->send(request);
        EXPECT_EQ(response.code(), Errc::MalformedUrl) << method << " " << response.error();
        EXPECT_FALSE(response.ok());
    }
    // Connections are counted, not requests: the URL has to be refused before a socket is opened,
    // and a connection that carried nothing would also fail this.
    EXPECT_EQ(server.connectionCount(), 0u);
}

// The ZeroByte row gives its length explicitly, since a string built from the bare literal would
// stop at the zero and leave the well-formed URL ending in "/a". The last argument turns row names
// into test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, CurlMalformedUrl,
    ::testing::Values(MalformedCase{"CrLfInPath", "http://127.0.0.1:PORT/v2/Activation/abc\r\ndef"},
                      MalformedCase{"LfInPath", "http://127.0.0.1:PORT/a\nb"},
                      MalformedCase{"CrInPath", "http://127.0.0.1:PORT/a\rb"},
                      MalformedCase{"TabInPath", "http://127.0.0.1:PORT/a\tb"},
                      MalformedCase{"BlankInPath", "http://127.0.0.1:PORT/a b"},
                      MalformedCase{"NoScheme", "127.0.0.1:PORT/UtcNow/"},
                      MalformedCase{"OtherScheme", "ftp://127.0.0.1:PORT/UtcNow/"},
                      MalformedCase{"Empty", ""}, MalformedCase{"SchemeOnly", "http://"},
                      MalformedCase{"ZeroByte", std::string("http://127.0.0.1:PORT/a\0b", 26)}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(CurlHttpClient, AnotherMethodIsRefusedUnsent) {
    RawHttpServer server;
    HttpRequest request = get(server.url("/x"));
    request.method = "DELETE";
    // A method other than GET and PUT shares its error code with a bad URL, so a caller cannot
    // tell the two apart by the code.
    EXPECT_EQ(makeCurlHttpClient()->send(request).code(), Errc::MalformedUrl);
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST(CurlHttpClient, StatusCodesPassThroughAndRedirectsAreNotFollowed) {
    LoopbackServer server;
    for (int status : {201, 202, 204, 299, 302, 400, 404, 500}) {
        // Registering the same method and path again replaces the previous answer, so each pass
        // serves its own status. The status is captured by value because the server runs the
        // handler later.
        server.on("PUT", "/s", [status](const test::RecordedRequest&) {
            test::Answer answer;
            answer.status = status;
            // Sent with every status, but it matters for 302: a client that followed it would make
            // a second request, and the count below would be 2.
            answer.headers = {{"Location", "/elsewhere"}};
            return answer;
        });
        server.clearRequests();
        const Result<HttpReply> response = makeCurlHttpClient()->send(put(server.url("/s"), {}));
        // A 404 or 500 is still a reply, so the result is ok. Failures are for exchanges that gave
        // no usable reply, and callers must look at the status themselves.
        EXPECT_TRUE(response.ok()) << status << " " << response.error();
        EXPECT_EQ(statusOf(response), status);
        EXPECT_EQ(server.requestCount(), 1u) << status;
    }
}

TEST(CurlHttpClient, ProxyFromTheEnvironmentIsIgnored) {
    RawHttpServer server;
    // Nothing listens at this address, so a client that heeded the proxy variables would fail to
    // connect and the live server would see no request.
    const test::DeadPort deadPort;
    const std::string deadProxy = "http://" + deadPort.host();
    ::setenv("http_proxy", deadProxy.c_str(), 1);
    ::setenv("HTTP_PROXY", deadProxy.c_str(), 1);
    // The client is made while the variables are set, which covers reading them at construction as
    // well as at send. They are removed before the checks so that later tests in this process do
    // not inherit them.
    const Result<HttpReply> response = makeCurlHttpClient()->send(get(server.url("/x")));
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    EXPECT_EQ(statusOf(response), 200) << response.error();
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST(CurlHttpClient, DeadPortIsAConnectError) {
    const test::DeadPort deadPort;
    const std::string url = "http://" + deadPort.host() + "/x";
    const Result<HttpReply> response = makeCurlHttpClient()->send(get(url));
    EXPECT_EQ(response.code(), Errc::Connect) << response.error();
    EXPECT_FALSE(response.ok());
}

TEST(CurlHttpClient, ServerThatNeverAnswersTimesOut) {
    LoopbackServer server;
    server.setNeverAnswer(true);
    HttpRequest request = put(server.url("/v2/Activation/x"), {});
    request.timeout = kShort;
    const Result<HttpReply> response = makeCurlHttpClient()->send(request);
    EXPECT_EQ(response.code(), Errc::Timeout) << response.error();
    EXPECT_FALSE(response.ok());
    // The request did arrive, so the time ran out while waiting for the answer and not while
    // connecting.
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST(CurlHttpClient, LoopbackRoutesByMethodAndPathOnly) {
    LoopbackServer server;
    server.answer("PUT", "/v2/Activation/.*", 202, "");
    server.answer("GET", "/lookup", 200, "first");
    // The same method and path a second time: the later answer wins, as the body checked below
    // shows.
    server.answer("GET", "/lookup", 200, "replaced");
    const auto client = makeCurlHttpClient();
    EXPECT_EQ(statusOf(client->send(put(server.url("/v2/Activation/a$b-c=="), {}))), 202);
    EXPECT_EQ(statusOf(client->send(get(server.url("/v2/Activation/a$b-c==")))), 404);
    const Result<HttpReply> lookup = client->send(get(server.url("/lookup?id=1")));
    ASSERT_EQ(statusOf(lookup), 200);
    EXPECT_EQ(lookup->body, "replaced");
    // A route has to match the whole path; "/lookup" does not serve as a prefix.
    EXPECT_EQ(statusOf(client->send(get(server.url("/lookup/more")))), 404);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    // The target keeps the query string and the path drops it, which is why "/lookup?id=1" reached
    // the "/lookup" route.
    EXPECT_EQ(requests[2].target, "/lookup?id=1");
    EXPECT_EQ(requests[2].path, "/lookup");
}

TEST(CurlHttpClient, StoppingTheServerReleasesAClientStillWaiting) {
    LoopbackServer server;
    server.setNeverAnswer(true);
    // Only a starting value, since a Result must hold something. The thread overwrites it, and it
    // is read again only after the join, so no lock is needed.
    Result<HttpReply> response = Result<HttpReply>::failure(Errc::Transfer, "not sent");
    std::thread client([&] {
        HttpRequest request = get(server.url("/UtcNow/"));
        // Far longer than stopping the server should take, so a Timeout code below would mean that
        // the stop did not release the client.
        request.timeout = std::chrono::milliseconds(30000);
        response = makeCurlHttpClient()->send(request);
    });
    // Waits until the request is recorded. Stopping earlier could refuse the connection, and the
    // client would never have been waiting for an answer.
    while (server.requestCount() == 0) {
        std::this_thread::yield();
    }
    server.stop();
    client.join();
    // Which failure a dropped connection gives is left open; it must only be neither the client's
    // own timeout nor a normal answer.
    EXPECT_NE(response.code(), Errc::Timeout);
    EXPECT_NE(statusOf(response), 200);
}

TEST(CurlHttpClient, BodyIsCappedAtTheLimit) {
    LoopbackServer server;
    server.answer("GET", "/ten", 200, "0123456789");
    server.answer("GET", "/eleven", 200, "0123456789A");
    // The limit is inclusive: with a cap of 10, the ten-byte body is returned whole and the
    // eleven-byte one is refused.
    const auto client = makeCurlHttpClient(10);
    const Result<HttpReply> fits = client->send(get(server.url("/ten")));
    ASSERT_TRUE(fits.ok()) << fits.error();
    EXPECT_EQ(fits->body, "0123456789");
    const Result<HttpReply> over = client->send(get(server.url("/eleven")));
    // A body cut at the cap is no answer: nothing of it is read as one.
    EXPECT_EQ(over.code(), Errc::TooLarge);
    EXPECT_FALSE(over.ok());
}

// Pairs a way for the raw server to misbehave with the error code the client must report for it.
struct BrokenCase {
    const char* name;
    friend void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }
    RawMode mode;
    Errc code;
};

class CurlBrokenAnswer : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(CurlBrokenAnswer, IsReportedWithoutAStatus) {
    RawHttpServer server;
    server.setAnswer(200, "a body long enough to be cut in half");
    server.setMode(GetParam().mode);
    HttpRequest request = get(server.url("/x"));
    request.timeout = kShort;
    const Result<HttpReply> response = makeCurlHttpClient()->send(request);
    EXPECT_EQ(response.code(), GetParam().code) << response.error();
    EXPECT_FALSE(response.ok());
    // One request and no more: the client does not retry by itself after a broken answer.
    EXPECT_EQ(server.requestCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CurlBrokenAnswer,
    ::testing::Values(BrokenCase{"CloseAtOnce", RawMode::CloseAtOnce, Errc::Transfer},
                      BrokenCase{"CloseMidBody", RawMode::CloseMidBody, Errc::Transfer},
                      BrokenCase{"Garbage", RawMode::Garbage, Errc::Transfer},
                      BrokenCase{"NeverAnswer", RawMode::NeverAnswer, Errc::Timeout}),
    [](const auto& row) { return std::string(row.param.name); });

// A refusal that says when to ask again: the header's value reaches the caller as sent, by any
// spelling of its name; an answer without it gives none.
TEST(CurlHttpClient, RetryAfterReachesTheCaller) {
    LoopbackServer server;
    server.on("PUT", "/later", [](const test::RecordedRequest&) {
        test::Answer answer;
        answer.status = 429;
        // HTTP header names are case-insensitive, so this unusual spelling must be recognised too.
        answer.headers = {{"retry-AFTER", "42"}};
        return answer;
    });
    server.answer("PUT", "/now", 202, "");
    const auto client = makeCurlHttpClient();
    const Result<HttpReply> later = client->send(put(server.url("/later"), {}));
    ASSERT_EQ(statusOf(later), 429) << later.error();
    EXPECT_EQ(later->retryAfter, "42");
    // Sent through the same client as the refusal, so a "42" kept from the previous reply would
    // show up here.
    const Result<HttpReply> now = client->send(put(server.url("/now"), {}));
    ASSERT_EQ(statusOf(now), 202) << now.error();
    EXPECT_EQ(now->retryAfter, "");
}

TEST(CurlHttpClient, RetryAfterSecondsReadsOnlyDeltaSeconds) {
    struct Row {
        const char* value;
        // Optional, because 0 is a valid wait and must stay distinct from a value that could not
        // be read.
        std::optional<std::int64_t> seconds;
    };
    // The upper bound is 366 * 86400 = 31622400, and one second more is refused. The twelve-digit
    // value would still fit in 64 bits, so it falls to the bound and not to overflow. The empty
    // string is what a reply without the header carries.
    const Row rows[] = {
        {"0", 0},
        {"42", 42},
        {"31622400", 31622400},  // 366 days, the most taken
        {"31622401", std::nullopt},
        {"999999999999", std::nullopt},
        {"", std::nullopt},
        {"-5", std::nullopt},
        {"4 2", std::nullopt},
        {"12s", std::nullopt},
        {"Fri, 18 Dec 2026 12:00:00 GMT", std::nullopt},  // the date form is not read
    };
    for (const Row& row : rows) {
        EXPECT_EQ(retryAfterSeconds(row.value), row.seconds) << '"' << row.value << '"';
    }
}

TEST(CurlHttpClient, TrickledAnswerIsAssembled) {
    RawHttpServer server;
    server.setAnswer(202, "ok");
    server.setMode(RawMode::Trickle);
    // The answer arrives in small pieces, so status and body must be put together over several
    // reads; the short delay keeps the total far below the five-second timeout.
    server.setTrickleDelayMs(1);
    const Result<HttpReply> response = makeCurlHttpClient()->send(get(server.url("/x")));
    ASSERT_EQ(statusOf(response), 202) << response.error();
    EXPECT_EQ(response->body, "ok");
}

}  // namespace
}  // namespace zel
