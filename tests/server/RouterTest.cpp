// The routes on the raw request: which request reaches which endpoint, what each touches, the
// table of endpoints against itself and against the docs' list, and the headers as sent (order
// and repeats kept). A real SQLite store below.
#include "server/http/Router.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TempDir.h"
#include "wire/Signing.h"

namespace zel::server {
namespace {

constexpr double kStart = 1797592800.25;  // 2026-12-18 11:20:00.25 UTC

class NoGateway final : public SmsGateway {
public:
    const char* name() const override { return "none"; }
    Status send(const SmsMessage&) override {
        return Status::failure(Errc::Gateway, "no gateway here");
    }
};

class RouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto config = loadServerConfig(settings_, dir_.path().string());
        ASSERT_TRUE(config) << config.error();
        auto store = openStore("sqlite:" + (dir_ / "zelserver.db").string(), 1);
        ASSERT_TRUE(store) << store.error();
        store_ = std::move(store.value());
        core_ = std::make_unique<ServerCore>(config.value(), settings_, *store_, gateway_, clock_);
        core_->loadHelpPage();
        core_->acceptVerifyKeys(VerifyKeys({"router-key-0123456789"}));
        router_ = std::make_unique<Router>(*core_);
    }

    static std::string error(const Reply& reply) {
        const auto json = nlohmann::json::parse(reply.body, nullptr, false);
        return json.is_object() && json.contains("error") ? json["error"].get<std::string>() : "";
    }

    test::TempDir dir_;
    FakeClock clock_{kStart};
    Settings settings_;
    NoGateway gateway_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<ServerCore> core_;
    std::unique_ptr<Router> router_;
};

TEST_F(RouterTest, EachRouteOnItsRawTarget) {
    struct Case {
        const char* method;
        const char* target;
        const char* body;
        int status;
        Touches touches;
        const char* error;  // the router's own refusal; nullptr where the endpoint answered
        Listener listener = Listener::Public;
    };
    const Case cases[] = {
        {"GET", "/UtcNow/", "", 200, Touches::Memory, nullptr},
        {"HEAD", "/UtcNow/", "", 200, Touches::Memory, nullptr},
        {"GET", "/UtcNow/?x=1", "", 200, Touches::Memory, nullptr},
        {"GET", "/help/default.html", "", 200, Touches::Memory, nullptr},
        {"GET", "/lookup?id=1", "", 200, Touches::Memory, nullptr},
        // The operator's endpoints are on the admin listener, and only there.
        {"GET", "/metrics", "", 200, Touches::Memory, nullptr, Listener::Admin},
        {"GET", "/healthz", "", 200, Touches::Database, nullptr, Listener::Admin},
        {"HEAD", "/healthz", "", 200, Touches::Database, nullptr, Listener::Admin},
        {"GET", "/metrics", "", 404, Touches::Memory, "not found"},
        {"GET", "/healthz", "", 404, Touches::Memory, "not found"},
        {"GET", "/UtcNow/", "", 404, Touches::Memory, "not found", Listener::Admin},
        {"POST", "/v2/Verify", "{}", 404, Touches::Memory, "not found", Listener::Admin},
        {"PUT", "/v2/Activation/abc", "", 404, Touches::Memory, "not found", Listener::Admin},
        {"POST", "/v2/Verify", R"({"phone":"13812345678","code":"123456"})", 404, Touches::Store,
         nullptr},
        {"POST", "/v2/Verify", "not json", 400, Touches::Store, nullptr},
        // The signed route is reached; without its headers the signature check refuses it.
        {"PUT", "/v2/Activation/abc", "", 400, Touches::Database, nullptr},
        // A decoded path is never routed on: these are other targets.
        {"GET", "/UtcNow%2F", "", 404, Touches::Memory, "not found"},
        {"GET", "/%55tcNow/", "", 404, Touches::Memory, "not found"},
        {"POST", "/v2/Verify/", "{}", 404, Touches::Memory, "not found"},
        {"PUT", "/v2/%41ctivation/abc", "", 404, Touches::Memory, "not found"},
        // The right path with another method is no route.
        {"POST", "/UtcNow/", "", 404, Touches::Memory, "not found"},
        {"GET", "/v2/Verify", "", 404, Touches::Memory, "not found"},
        {"DELETE", "/v2/Activation/abc", "", 404, Touches::Memory, "not found"},
        {"GET", "/", "", 404, Touches::Memory, "not found"},
        // A routed target with a byte outside printable ASCII is refused before its endpoint.
        {"GET", "/UtcNow/?x=\x7f", "", 400, Touches::Memory,
         "request holds bytes outside printable ASCII"},
        {"PUT", "/v2/Activation/a\xc3\xa9", "", 400, Touches::Database,
         "request holds bytes outside printable ASCII"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target +
                     (c.listener == Listener::Admin ? " (admin)" : ""));
        const Request request{
            c.method,
            c.target,
            {{"Host", "127.0.0.1:8080"}, {"Authorization", "Bearer router-key-0123456789"}},
            c.body,
            "10.0.0.1",
            c.listener};
        EXPECT_EQ(Router::touches(request), c.touches);
        const Reply reply = router_->handle(request);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.error != nullptr) {
            EXPECT_EQ(error(reply), c.error) << reply.body;
        }
        if (reply.status >= 400) {
            EXPECT_EQ(reply.contentType, "application/json");
        }
    }
}

TEST_F(RouterTest, EveryHeaderCounts) {
    // A repeated Host is refused like the other repeated signing headers.
    const Request twoHosts{"PUT",
                           "/v2/Activation/abc",
                           {{"Host", "127.0.0.1:8080"},
                            {"TimeStamp", "1797592800"},
                            {"sign", "00000000000000000000000000000000"},
                            {"host", "127.0.0.1:8080"}},
                           "",
                           "10.0.0.1"};
    const Reply reply = router_->handle(twoHosts);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(error(reply), "missing or repeated headers");
    // Verify reads the Authorization header; without it the caller is refused.
    const Request noKey{"POST", "/v2/Verify", {}, R"({"phone":"1","code":"123456"})", "10.0.0.1"};
    EXPECT_EQ(router_->handle(noKey).status, 401);
}

TEST_F(RouterTest, RequestsAreCountedByEndpointAndStatus) {
    for (int i = 0; i < 3; ++i) {
        router_->handle(Request{"GET", "/UtcNow/", {}, "", "10.0.0.1"});
    }
    router_->handle(Request{"GET", "/nowhere", {}, "", "10.0.0.1"});
    const std::string text =
        router_->handle(Request{"GET", "/metrics", {}, "", "127.0.0.1", Listener::Admin}).body;
    for (const char* line : {"zelserver_requests_total{endpoint=\"utcnow\",status=\"200\"} 3\n",
                             "zelserver_requests_total{endpoint=\"none\",status=\"404\"} 1\n",
                             "zelserver_request_duration_seconds_count{endpoint=\"utcnow\"} 3\n",
                             "zelserver_request_duration_seconds_bucket{endpoint=\"utcnow\","
                             "le=\"+Inf\"} 3\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
    EXPECT_EQ(text.find("/nowhere"), std::string::npos) << "no target in a label";
}

TEST_F(RouterTest, TheTimeIsTheClocks) {
    const Reply reply = router_->handle(Request{"GET", "/UtcNow/", {}, "", "10.0.0.1"});
    EXPECT_EQ(reply.body, "2026-12-18 11:20:00");
}

class KeepingGateway final : public SmsGateway {
public:
    const char* name() const override { return "test"; }
    Status send(const SmsMessage&) override {
        ++sent;
        return Status::success();
    }
    int sent = 0;
};

// Behind a TLS terminator (10.0.0.5, trusted): the client's scheme and address come from its
// X-Forwarded-Proto and X-Forwarded-For. From anyone else they are ignored.
class ForwardedRouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings_.raw = {
            {"trusted_proxies", "10.0.0.5"}, {"daily_cap_client", "2"}, {"resend_interval_s", "0"}};
        auto config = loadServerConfig(settings_, dir_.path().string());
        ASSERT_TRUE(config) << config.error();
        auto store = openStore("sqlite:" + (dir_ / "zelserver.db").string(), 1);
        ASSERT_TRUE(store) << store.error();
        store_ = std::move(store.value());
        core_ = std::make_unique<ServerCore>(config.value(), settings_, *store_, gateway_, clock_);
        router_ = std::make_unique<Router>(*core_);
    }

    // A code request for a new phone each time, signed for `scheme`, from `peer`.
    Reply codeRequest(const std::string& scheme, const std::string& peer,
                      std::vector<Header> forwarded) {
        const auto cipher = crypto::aes256CbcEncrypt(
            crypto::bytesOf(settings_.phoneCipherKey), crypto::bytesOf(settings_.phoneCipherIv),
            crypto::bytesOf("1390000" + std::to_string(1000 + ++phones_)));
        std::string phone = crypto::base64Encode(*cipher);
        std::replace(phone.begin(), phone.end(), '+', '$');
        std::replace(phone.begin(), phone.end(), '/', '-');
        const std::string target = "/v2/Activation/" + phone;
        const auto signature = signRequest(scheme + "://tokens.example.test" + target, clock_.now(),
                                           0, settings_.signingPrefix);
        std::vector<Header> headers = {{"Host", "tokens.example.test"},
                                       {"TimeStamp", signature.timestamp},
                                       {"sign", signature.sign}};
        headers.insert(headers.end(), forwarded.begin(), forwarded.end());
        return router_->handle(Request{"PUT", target, headers, "", peer});
    }

    test::TempDir dir_;
    FakeClock clock_{kStart};
    Settings settings_;
    KeepingGateway gateway_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<ServerCore> core_;
    std::unique_ptr<Router> router_;
    int phones_ = 0;
};

TEST_F(ForwardedRouterTest, TheProxysWordOnTheSchemeIsWhatTheSignatureIsCheckedOver) {
    const std::vector<Header> https = {{"X-Forwarded-Proto", "https"},
                                       {"X-Forwarded-For", "203.0.113.1"}};
    EXPECT_EQ(codeRequest("https", "10.0.0.5", https).status, 202);
    EXPECT_EQ(codeRequest("http", "10.0.0.5", https).status, 401) << "signed for another URL";
    EXPECT_EQ(codeRequest("http", "10.0.0.5", {{"X-Forwarded-For", "203.0.113.2"}}).status, 202);
    // A stranger claiming https is checked as the plain HTTP it spoke.
    EXPECT_EQ(codeRequest("https", "198.51.100.7", https).status, 401);
    EXPECT_EQ(codeRequest("http", "198.51.100.7", https).status, 202);
    const Reply unknown = codeRequest("https", "10.0.0.5", {{"X-Forwarded-Proto", "gopher"}});
    EXPECT_EQ(unknown.status, 400);
    EXPECT_NE(unknown.body.find("forwarded scheme is neither http nor https"), std::string::npos)
        << unknown.body;
}

// The attack: a client that writes a new X-Forwarded-For on every request, to be a new client
// to daily_cap_client each time.
TEST_F(ForwardedRouterTest, AStrangersForwardedForDodgesNoDailyCap) {
    for (int i = 0; i < 2; ++i) {
        const std::vector<Header> forged = {{"X-Forwarded-For", "203.0.113." + std::to_string(i)}};
        EXPECT_EQ(codeRequest("http", "198.51.100.7", forged).status, 202) << i;
    }
    const std::vector<Header> forged = {{"X-Forwarded-For", "203.0.113.99"}};
    EXPECT_EQ(codeRequest("http", "198.51.100.7", forged).status, 429)
        << "the third of the day from 198.51.100.7";
    // Through the trusted proxy, what the client wrote stands left of what the proxy appended.
    for (int i = 0; i < 2; ++i) {
        const std::vector<Header> through = {
            {"X-Forwarded-For", "203.0.113." + std::to_string(50 + i) + ", 192.0.2.8"}};
        EXPECT_EQ(codeRequest("http", "10.0.0.5", through).status, 202) << i;
    }
    const std::vector<Header> through = {{"X-Forwarded-For", "203.0.113.99, 192.0.2.8"}};
    EXPECT_EQ(codeRequest("http", "10.0.0.5", through).status, 429)
        << "the third of the day from 192.0.2.8";
    // Behind the balancer the clients are counted apart, not as one balancer.
    EXPECT_EQ(codeRequest("http", "10.0.0.5", {{"X-Forwarded-For", "192.0.2.9"}}).status, 202);
    EXPECT_EQ(gateway_.sent, 5);
}

// Each row of the table is reached by its own method and path: no row hides another (a prefix
// before a path it covers, a repeated path), and no two share a name in the metrics.
TEST(EndpointTableTest, EveryRowIsReachedByItsOwnPath) {
    std::set<std::string_view> names;
    for (const Endpoint& endpoint : endpoints()) {
        SCOPED_TRACE(std::string(endpoint.method) + " " + std::string(endpoint.path));
        const Request request{std::string(endpoint.method),
                              std::string(endpoint.path),
                              {},
                              "",
                              "",
                              endpoint.listener};
        EXPECT_EQ(Router::endpointOf(request), &endpoint);
        EXPECT_TRUE(names.insert(endpoint.name).second) << "a second " << endpoint.name;
        EXPECT_NE(endpoint.name, "none") << "the name of a request for no endpoint";
    }
}

// The "Endpoints" table of docs/zelserver.md: the request of each row ("`GET /UtcNow/`"), as
// the operator reads it, on the listener it names ("`GET /healthz` (admin listener)").
std::vector<Request> documentedRequests() {
    std::ifstream in(ZEL_SERVER_DOC);
    std::vector<Request> requests;
    std::string line;
    bool inSection = false;
    while (std::getline(in, line)) {
        if (line.starts_with("## ")) {
            inSection = line == "## Endpoints";
            continue;
        }
        if (!inSection || !line.starts_with("| `")) {
            continue;
        }
        const std::size_t end = line.find('`', 3);
        const std::string request = line.substr(3, end - 3);
        const std::size_t blank = request.find(' ');
        if (end != std::string::npos && blank != std::string::npos) {
            const bool admin = line.compare(end + 1, 18, " (admin listener) ") == 0;
            requests.push_back(Request{request.substr(0, blank),
                                       request.substr(blank + 1),
                                       {},
                                       "",
                                       "",
                                       admin ? Listener::Admin : Listener::Public});
        }
    }
    return requests;
}

// The docs list every endpoint of the table and nothing else: each documented request reaches
// an endpoint through the router's own lookup, and every endpoint is reached by one of them.
TEST(EndpointTableTest, TheDocsListEveryEndpointAndNoOther) {
    const auto documented = documentedRequests();
    ASSERT_FALSE(documented.empty()) << "no Endpoints table in " << ZEL_SERVER_DOC;
    std::set<const Endpoint*> reached;
    for (const Request& request : documented) {
        const Endpoint* endpoint = Router::endpointOf(request);
        EXPECT_NE(endpoint, nullptr)
            << "documented but no endpoint on its listener: " << request.method << " "
            << request.target;
        reached.insert(endpoint);
    }
    for (const Endpoint& endpoint : endpoints()) {
        EXPECT_TRUE(reached.count(&endpoint) == 1)
            << "not documented: " << endpoint.method << " " << endpoint.path;
    }
}

TEST(RequestTest, HeaderValuesKeepOrderAndRepeatsWithoutCase) {
    const Request request{"PUT",
                          "/v2/Activation/abc",
                          {{"sign", "first"},
                           {"Host", "a"},
                           {"SIGN", "second"},
                           {"TimeStamp", "1"},
                           {"Sign", "third"}},
                          "",
                          "10.0.0.1"};
    EXPECT_EQ(request.headerValues("sign"),
              (std::vector<std::string_view>{"first", "second", "third"}));
    EXPECT_EQ(request.headerValues("timestamp"), (std::vector<std::string_view>{"1"}));
    EXPECT_TRUE(request.headerValues("Content-Length").empty());
}

}  // namespace
}  // namespace zel::server
