// The relying parties' events: queued by the store with the change they report (SQLite and a
// private PostgreSQL cluster), delivered by EventSender to a real HTTP receiver on loopback,
// signed (checked with the openssl command line), retried on a fake clock, kept across a
// restart, and never in the way of a request.
#include "server/EventSender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "server/store/RelyingPartyEvent.h"
#include "tests/support/FakeClock.h"
#include "tests/support/OpensslHmac.h"
#include "tests/support/PostgresCluster.h"
#include "tests/support/RawHttpServer.h"
#include "tests/support/TempDir.h"

namespace zel::server {
namespace {

constexpr double kStart = 1797592800;  // 2026-12-18 11:20:00 UTC
const std::string kPhone = "13812345678";
const std::string kKey = "relying-party-shared-key-0123456789";
constexpr std::int64_t kEverything = std::numeric_limits<std::int64_t>::max();

class EventSenderTest : public ::testing::Test {
protected:
    // False (the test skipped) when PostgreSQL is not installed.
    bool usePostgres() {
        if (!cluster().installed()) {
            return false;
        }
        EXPECT_TRUE(cluster().running()) << cluster().error();
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        url_ = cluster().createDatabase("zel_" + name);
        return open();
    }

    bool open(bool mustExist = false) {
        auto store = openStore(url_, 2, mustExist);
        EXPECT_TRUE(store) << store.error();
        if (!store) {
            return false;
        }
        store_ = std::move(store.value());
        store_->queueEventsForRelyingParties(true);
        return true;
    }

    // Another process on the same database.
    std::unique_ptr<Store> second() {
        auto store = openStore(url_, 2, true);
        EXPECT_TRUE(store) << store.error();
        store.value()->queueEventsForRelyingParties(true);
        return std::move(store.value());
    }

    EventSender sender(Store& store, int timeoutMs = 5000) {
        return EventSender(store, clock_, HttpPost(receiver_.url("/events?party=1"), timeoutMs),
                           BodySigner(kKey), metrics_);
    }

    std::int64_t now() const { return static_cast<std::int64_t>(clock_.now()); }

    ServerEvent event(EventKind kind) const {
        return ServerEvent{now(), kind,    kPhone, kPhone,      "10.0.0.1", "",
                           "",    "dev-1", "ios",  "Think_Pad", "12"};
    }

    // One change of the phone's record writing `kinds`, with a binding when `bind` (as an
    // activation writes it).
    void record(std::initializer_list<EventKind> kinds, bool bind = false) {
        const Status written = store_->updatePhone(kPhone, "", 0, [&](PhoneTxn& txn) {
            for (const EventKind kind : kinds) {
                txn.events.push_back(event(kind));
            }
            if (bind) {
                txn.bind = Binding{kPhone, "secret", "dev-1", "ios", "Think_Pad", "12", now(), 0};
            }
            return true;
        });
        ASSERT_TRUE(written) << written.error();
    }

    std::vector<QueuedEvent> queued() {
        auto all = store_->dueEvents(kEverything, 100);
        EXPECT_TRUE(all) << all.error();
        return all ? all.value() : std::vector<QueuedEvent>{};
    }

    // The bodies the receiver got, parsed, each checked against its signature.
    std::vector<nlohmann::json> received() {
        std::vector<nlohmann::json> bodies;
        for (const auto& request : receiver_.requests()) {
            EXPECT_EQ(request.method, "POST");
            EXPECT_EQ(request.target, "/events?party=1");
            EXPECT_EQ(request.header("Content-Type"), "application/json");
            EXPECT_EQ(request.headerCount(kSignatureHeader), 1u);
            const std::string hmac = test::opensslHmacSha256(dir_.path(), kKey, request.body);
            EXPECT_EQ(hmac.size(), 64u) << "the openssl command line gave no HMAC";
            EXPECT_EQ(request.header(kSignatureHeader), "sha256=" + hmac) << request.body;
            bodies.push_back(nlohmann::json::parse(request.body, nullptr, false));
        }
        return bodies;
    }

    static std::vector<std::string> kinds(const std::vector<nlohmann::json>& bodies) {
        std::vector<std::string> out;
        for (const auto& body : bodies) {
            out.push_back(body.value("event", "?"));
        }
        return out;
    }

    // Writes every kind of event, a second apart: bound (with a binding), the ones the relying
    // parties do not hear of, locked, rebound (a new binding), then the operator's unbind.
    void recordAKindOfEach() {
        ASSERT_TRUE(store_->putAccounts(
            {{"alice", kPhone, kPhone}, {"bob", "+86 138-1234-5678", kPhone}}, ServerEvent{}));
        record({EventKind::Bound}, true);
        clock_.advance(1);
        record({EventKind::CodeSent, EventKind::VerifyOk, EventKind::VerifyFailed,
                EventKind::ActivationRefused, EventKind::Unlocked});
        clock_.advance(1);
        record({EventKind::VerifyFailed, EventKind::Locked});
        clock_.advance(1);
        record({EventKind::Rebound}, true);
        clock_.advance(1);
        ServerEvent unbound = event(EventKind::Unbound);
        unbound.client = "operator:root";
        const auto removed = store_->unbind(kPhone, unbound);
        ASSERT_TRUE(removed) << removed.error();
        ASSERT_EQ(removed.value().size(), 1u);
    }

    void relyingPartiesHearOfBindingsLockoutsAndUnbindsOnly() {
        recordAKindOfEach();
        EventSender events = sender(*store_);
        EXPECT_EQ(events.deliverDue(), 4u);
        const auto bodies = received();
        ASSERT_EQ(kinds(bodies),
                  (std::vector<std::string>{"bound", "locked", "rebound", "unbound"}));
        std::set<std::string> ids;
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            const auto& body = bodies[i];
            const std::string kind = body["event"];
            ids.insert(body.value("id", ""));
            EXPECT_EQ(body.value("id", "").size(), 32u) << kind;
            EXPECT_EQ(body["time"], static_cast<std::int64_t>(kStart) +
                                        (i == 0 ? 0 : static_cast<std::int64_t>(i) + 1))
                << kind;
            EXPECT_EQ(body["phone"], kPhone) << kind;
            EXPECT_EQ(body["users"], (nlohmann::json{"alice", "bob"})) << kind;
            EXPECT_EQ(body["client"], kind == "unbound" ? "operator:root" : "10.0.0.1") << kind;
            EXPECT_EQ(body.contains("device"), kind != "locked") << kind;
            if (kind != "locked") {
                EXPECT_EQ(body["device"], "dev-1") << kind;
                EXPECT_EQ(body["model"], "Think_Pad") << kind;
            }
            for (const char* secret : {"secret", "code", "key"}) {
                EXPECT_FALSE(body.contains(secret)) << kind << " carries " << secret;
            }
        }
        EXPECT_EQ(ids.size(), 4u) << "each event has an id of its own";
        EXPECT_TRUE(queued().empty()) << "a delivered event leaves the queue";
        EXPECT_EQ(events.deliverDue(), 0u);
        EXPECT_EQ(receiver_.requestCount(), 4u) << "nothing is sent twice";
    }

    void aRestartLosesNoQueuedEvent() {
        receiver_.setAnswer(503, "down");
        record({EventKind::Bound}, true);
        clock_.advance(1);
        record({EventKind::Rebound}, true);
        {
            EventSender events = sender(*store_);
            EXPECT_EQ(events.deliverDue(), 0u);
        }
        EXPECT_EQ(receiver_.requestCount(), 2u);
        store_.reset();  // the process ends
        receiver_.clear();
        receiver_.setAnswer(200, "");
        ASSERT_TRUE(open(true));
        EventSender events = sender(*store_);
        EXPECT_EQ(events.deliverDue(), 0u) << "their next tries are not due yet";
        EXPECT_EQ(events.deliverDue(true), 2u) << "a start tries every queued event at once";
        EXPECT_EQ(kinds(received()), (std::vector<std::string>{"bound", "rebound"}));
        EXPECT_TRUE(queued().empty());
    }

    // Two processes on one database, delivering at once: each event reaches the receiver once.
    void twoProcessesDeliverEachEventOnce() {
        for (int i = 0; i < 6; ++i) {
            record({i % 2 == 0 ? EventKind::Bound : EventKind::Rebound}, true);
        }
        auto other = second();
        EventSender mine = sender(*store_);
        EventSender theirs = sender(*other);
        std::size_t byOther = 0;
        std::thread racing([&] { byOther = theirs.deliverDue(); });
        const std::size_t byMe = mine.deliverDue();
        racing.join();
        EXPECT_EQ(byMe + byOther, 6u);
        std::set<std::string> ids;
        for (const auto& body : received()) {
            ids.insert(body.value("id", ""));
        }
        EXPECT_EQ(ids.size(), 6u);
        EXPECT_EQ(receiver_.requestCount(), 6u) << "an event went twice";
    }

    static test::PostgresCluster& cluster() {
        static test::PostgresCluster running;
        return running;
    }

    test::TempDir dir_;
    std::string url_ = "sqlite:" + (dir_ / "zelserver.db").string();
    FakeClock clock_{kStart};
    Metrics metrics_;
    test::RawHttpServer receiver_;
    std::unique_ptr<Store> store_;
};

#define ZEL_REQUIRE_POSTGRES()                         \
    if (!usePostgres()) {                              \
        GTEST_SKIP() << "PostgreSQL is not installed"; \
    }

TEST_F(EventSenderTest, RelyingPartiesHearOfBindingsLockoutsAndUnbindsOnly) {
    ASSERT_TRUE(open());
    relyingPartiesHearOfBindingsLockoutsAndUnbindsOnly();
}

TEST_F(EventSenderTest, RelyingPartiesHearOfBindingsLockoutsAndUnbindsOnlyOnPostgres) {
    ZEL_REQUIRE_POSTGRES();
    relyingPartiesHearOfBindingsLockoutsAndUnbindsOnly();
}

TEST_F(EventSenderTest, NothingIsQueuedWithoutAReceiver) {
    ASSERT_TRUE(open());
    store_->queueEventsForRelyingParties(false);
    recordAKindOfEach();
    EXPECT_TRUE(queued().empty());
}

TEST_F(EventSenderTest, EventsQueuedWhileTheReceiverIsDownArriveWhenItIsBack) {
    ASSERT_TRUE(open());
    receiver_.setAnswer(503, "down");
    EventSender events = sender(*store_);
    record({EventKind::Rebound}, true);
    EXPECT_EQ(events.deliverDue(), 0u);
    ASSERT_EQ(receiver_.requestCount(), 1u);
    clock_.advance(5);
    record({EventKind::Locked});
    EXPECT_EQ(events.deliverDue(), 0u);
    EXPECT_EQ(receiver_.requestCount(), 2u) << "the new event is tried at once";
    clock_.advance(4);
    EXPECT_EQ(events.deliverDue(), 0u);
    EXPECT_EQ(receiver_.requestCount(), 2u) << "nothing is due before its 10 s are up";
    clock_.advance(1);
    receiver_.setAnswer(200, "");
    EXPECT_EQ(events.deliverDue(), 1u) << "the rebound, 10 s after its first try";
    clock_.advance(5);
    EXPECT_EQ(events.deliverDue(), 1u) << "the locked, 10 s after its first try";
    EXPECT_EQ(kinds(received()),
              (std::vector<std::string>{"rebound", "locked", "rebound", "locked"}));
    EXPECT_TRUE(queued().empty());
}

TEST_F(EventSenderTest, ARestartLosesNoQueuedEvent) {
    ASSERT_TRUE(open());
    aRestartLosesNoQueuedEvent();
}

TEST_F(EventSenderTest, ARestartLosesNoQueuedEventOnPostgres) {
    ZEL_REQUIRE_POSTGRES();
    aRestartLosesNoQueuedEvent();
}

// Against a port that refuses every connection: the tries come 10 s, 20 s, 40 s ... then every
// ten minutes after the one before, and the first that fails an hour after the event was queued
// is the last.
TEST_F(EventSenderTest, AFailingEventIsTriedWithBackOffForAnHourThenGivenUp) {
    ASSERT_TRUE(open());
    const test::DeadPort dead;
    EventSender events(*store_, clock_, HttpPost("http://" + dead.host() + "/events", 2000),
                       BodySigner(kKey), metrics_);
    record({EventKind::Rebound}, true);
    const std::vector<std::int64_t> gaps = {10, 20, 40, 80, 160, 320, 600, 600, 600, 600, 600};
    std::int64_t elapsed = 0;
    for (std::size_t tries = 1; tries <= gaps.size() + 1; ++tries) {
        EXPECT_EQ(events.deliverDue(), 0u);
        const auto left = queued();
        if (tries == gaps.size() + 1) {
            EXPECT_GE(elapsed, kEventRetryForS);
            EXPECT_TRUE(left.empty()) << "given up after the hour";
            break;
        }
        ASSERT_EQ(left.size(), 1u) << "try " << tries << " at " << elapsed << " s";
        EXPECT_EQ(left[0].attempts, static_cast<std::int64_t>(tries));
        EXPECT_EQ(left[0].nextAt - now(), gaps[tries - 1]) << "after try " << tries;
        clock_.advance(static_cast<double>(gaps[tries - 1]) - 1);
        EXPECT_EQ(events.deliverDue(), 0u);
        EXPECT_EQ(queued()[0].attempts, static_cast<std::int64_t>(tries)) << "not due yet";
        clock_.advance(1);
        elapsed += gaps[tries - 1];
    }
    const std::string text = metrics_.text();
    EXPECT_NE(text.find("zelserver_event_tries_failed_total 12\n"), std::string::npos) << text;
    EXPECT_NE(text.find("zelserver_events_given_up_total 1\n"), std::string::npos) << text;
}

// A receiver gone for days that takes each connection and never answers: every try runs to its
// deadline, so the sender falls behind once more events come than it can try, and each event
// past its hour would cost one deadline more before it goes. Those whose last try is overdue
// go untried; one never tried is still tried, and so is every event in the round after a start.
TEST_F(EventSenderTest, EventsPastTheirHourGoUntriedWhenTheReceiverNeverAnswers) {
    ASSERT_TRUE(open());
    receiver_.setMode(test::RawMode::NeverAnswer);
    EventSender events = sender(*store_, 100);
    record({EventKind::Rebound}, true);
    record({EventKind::Locked});
    EXPECT_EQ(events.deliverDue(), 0u);
    ASSERT_EQ(receiver_.requestCount(), 2u);
    clock_.advance(static_cast<double>(kEventRetryForS) + 3 * 600);  // the sender fell behind
    record({EventKind::Unbound});
    EXPECT_EQ(events.deliverDue(), 0u);
    EXPECT_EQ(receiver_.requestCount(), 3u) << "only the new event is tried";
    EXPECT_EQ(queued().size(), 1u);
    EXPECT_NE(metrics_.text().find("zelserver_events_given_up_total 2\n"), std::string::npos)
        << metrics_.text();
    clock_.advance(static_cast<double>(kEventRetryForS) + 3 * 600);
    EXPECT_EQ(events.deliverDue(true), 0u);
    EXPECT_EQ(receiver_.requestCount(), 4u) << "the round after a start tries it once more";
    EXPECT_TRUE(queued().empty());
}

// A 2xx delivered the event whatever comes after it: a body past what a client would keep (a
// web framework's page, a proxy's) sent after the head was taken for a failed try, and the
// event went again and again for an hour.
TEST_F(EventSenderTest, A2xxWithAHugeBodyDeliversTheEventOnce) {
    ASSERT_TRUE(open());
    receiver_.setAnswer(200, std::string(1 << 20, 'x'));
    receiver_.setMode(test::RawMode::HeadApart);
    receiver_.setTrickleDelayMs(50);
    EventSender events = sender(*store_);
    record({EventKind::Rebound}, true);
    EXPECT_EQ(events.deliverDue(), 1u);
    EXPECT_TRUE(queued().empty());
    clock_.advance(static_cast<double>(kEventRetryForS));
    EXPECT_EQ(events.deliverDue(), 0u);
    EXPECT_EQ(receiver_.requestCount(), 1u) << "sent once";
}

TEST_F(EventSenderTest, RetryDelaysDoubleFromTenSecondsToTenMinutes) {
    const std::map<std::int64_t, std::int64_t> rows = {{1, 10},  {2, 20},  {3, 40},    {6, 320},
                                                       {7, 600}, {8, 600}, {1000, 600}};
    for (const auto& [tries, delay] : rows) {
        EXPECT_EQ(eventRetryDelay(tries), delay) << tries;
    }
}

TEST_F(EventSenderTest, TwoProcessesDeliverEachEventOnce) {
    ASSERT_TRUE(open());
    twoProcessesDeliverEachEventOnce();
}

TEST_F(EventSenderTest, TwoProcessesDeliverEachEventOnceOnPostgres) {
    ZEL_REQUIRE_POSTGRES();
    twoProcessesDeliverEachEventOnce();
}

// A receiver that takes the request and never answers holds the sender for its deadline; the
// writes of the requests meanwhile, the ones queueing events among them, do not wait for it.
TEST_F(EventSenderTest, ASilentReceiverHoldsNoRequest) {
    ASSERT_TRUE(open());
    receiver_.setMode(test::RawMode::NeverAnswer);
    EventSender events = sender(*store_, 120000);
    record({EventKind::Bound}, true);
    events.start();
    while (receiver_.requestCount() == 0) {
        std::this_thread::yield();  // the first try is under way, and stays so
    }
    for (int i = 0; i < 20; ++i) {
        clock_.advance(1);
        record({EventKind::Rebound, EventKind::CodeSent}, true);
    }
    EXPECT_EQ(queued().size(), 21u);
    EXPECT_EQ(receiver_.requestCount(), 1u) << "the sender is still in its first try";
    receiver_.stop();  // the connection closes: the try fails at once
    events.stop();
    const std::string text = metrics_.text();
    EXPECT_NE(text.find("zelserver_events_delivered_total 0\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace zel::server
