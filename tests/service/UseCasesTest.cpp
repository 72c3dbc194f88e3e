// The use cases the screens and the command line share, against a loopback service: each
// answer of the service gives its outcome, and only the outcomes of success change the stores.
#include "service/UseCases.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/ProcessValues.h"
#include "platform/FailureCause.h"
#include "tests/service/ServiceTestPlatform.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/RawHttpServer.h"
#include "wire/ServerTime.h"
#include "wire/UpdateCheck.h"

namespace zel {
namespace {

using usecases::NetworkGate;

// Each test gets its own server and platform, but the rows inside one test share them, which is
// why the loops below reset what an earlier row left behind. The server is declared first, so it
// outlives the platform whose settings name it.
class UseCasesTest : public ::testing::Test {
protected:
    // The service and the store are one server here, told apart by path alone. The platform holds
    // a pointer to these settings, so changing them after installation still reaches the code
    // under test.
    UseCasesTest() {
        platform_.settings.serviceHost = server_.hostPort();
        platform_.settings.storeHost = server_.hostPort();
    }
    // Leaves a binding that differs from the one a test asks for, so an untouched store can be
    // told from an overwritten one. A failed ASSERT returns from this helper only, not from the
    // calling test.
    void bindEarlier() {
        ASSERT_TRUE(platform_.preferences.setString("sn", "13800000001"));
        platform_.credentials.items["secr"] = "111111";
    }
    std::string boundPhone() const { return platform_.preferences.getString("sn").value_or(""); }
    std::string storedCode() const {
        const auto it = platform_.credentials.items.find("secr");
        return it == platform_.credentials.items.end() ? "" : it->second;
    }
    std::size_t putCount() const {
        std::size_t n = 0;
        for (const auto& request : server_.requests()) {
            n += request.method == "PUT" ? 1u : 0u;
        }
        return n;
    }

    test::LoopbackServer server_;
    test::ServiceTestPlatform platform_;
};

TEST_F(UseCasesTest, OnlyTheStateFlagGateLooksAtTheFlag) {
    struct Row {
        const char* name;
        NetworkGate gate;
        std::optional<bool> reported;  // nullopt: no monitor has reported
        bool allows;
    };
    // No report and a report of false are separate cases: None allows both and StateFlag refuses
    // both, so an unknown network counts as unreachable for that gate.
    const Row rows[] = {
        {"NoGateBeforeAReport", NetworkGate::None, std::nullopt, true},
        {"NoGateUnreachable", NetworkGate::None, false, true},
        {"FlagBeforeAReport", NetworkGate::StateFlag, std::nullopt, false},
        {"FlagUnreachable", NetworkGate::StateFlag, false, false},
        {"FlagReachable", NetworkGate::StateFlag, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The reported state is process-wide: without the reset, FlagBeforeAReport would run with
        // the false that the row before it reported.
        process::resetForTests();
        if (row.reported) {
            process::reportNetworkState(*row.reported);
        }
        EXPECT_EQ(usecases::networkAllows(row.gate), row.allows);
    }
    EXPECT_EQ(server_.requestCount(), 0u) << "a gate asks nothing";
}

TEST_F(UseCasesTest, SendCodeIsSentOnlyOnTheServicesAcceptance) {
    struct Row {
        int status;
        SendCodeOutcome outcome;
    };
    // Only 202 counts as sent; a plain 200 is refused, unlike binding, where 200 and 204 both
    // succeed.
    const Row rows[] = {
        {202, SendCodeOutcome::Sent},
        {200, SendCodeOutcome::Refused},
        {429, SendCodeOutcome::Refused},
        {500, SendCodeOutcome::Refused},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        // Records pile up across rows, so without this the second row would count two PUTs.
        server_.clearRequests();
        server_.answer("PUT", "/v2/Activation/[^,]*", row.status, "");
        EXPECT_EQ(outcomeName(usecases::sendCode("13900000007")), outcomeName(row.outcome));
        EXPECT_EQ(putCount(), 1u);
        EXPECT_EQ(boundPhone(), "") << "a code request binds nothing";
    }
}

TEST_F(UseCasesTest, BindPhoneStoresTheBindingOnlyWhenTheServiceTookItAndItCanBeKept) {
    struct Row {
        const char* name;
        int status;
        bool credentialsRefuse;
        BindOutcome outcome;
        const char* phone;  // bound afterwards
        const char* code;
    };
    // Phone and code must change together or not at all. In NotKept the service accepts with 200
    // but the credential store refuses the write, so the old phone has to remain beside the old
    // code rather than the new phone being paired with 111111.
    const Row rows[] = {
        {"Accepted", 200, false, BindOutcome::Bound, "13900000007", "246810"},
        {"AcceptedNoContent", 204, false, BindOutcome::Bound, "13900000007", "246810"},
        {"Refused", 403, false, BindOutcome::Refused, "13800000001", "111111"},
        {"ServiceError", 500, false, BindOutcome::Refused, "13800000001", "111111"},
        {"NotKept", 200, true, BindOutcome::NotSaved, "13800000001", "111111"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server_.clearRequests();
        // Repeated for each row because an accepted row replaces the binding.
        bindEarlier();
        platform_.credentials.failWrites = row.credentialsRefuse;
        server_.answer("PUT", "/v2/Activation/[^,]*,[^,]*/", row.status, "");
        EXPECT_EQ(outcomeName(usecases::bindPhone("13900000007", "246810")),
                  outcomeName(row.outcome));
        // ASSERT, since the next check indexes the first request, which does not exist if nothing
        // was sent.
        ASSERT_EQ(putCount(), 1u) << "one activation request";
        EXPECT_NE(server_.requests()[0].target.find(','), std::string::npos);
        EXPECT_EQ(boundPhone(), row.phone);
        platform_.credentials.failWrites = false;
        EXPECT_EQ(storedCode(), row.code);
    }
}

TEST_F(UseCasesTest, CalibrateSetsBothOffsetsOnlyFromATimeAnswer) {
    const auto now = static_cast<std::int64_t>(test::kTestNow);
    // The fake clock stands still at 1766059200 and the server says 1766059500, so the offset is
    // exactly 300 and needs no tolerance. It must land in both the stored preference and the
    // process value.
    server_.answer("GET", "/UtcNow/", 200, formatUtcTimestamp(now + 300));
    EXPECT_EQ(usecases::calibrate(), CalibrateOutcome::Calibrated);
    EXPECT_EQ(platform_.preferences.getInteger("time"), std::optional<std::int64_t>(300));
    EXPECT_EQ(process::clockOffset(), 300);

    // Status 200 alone is not enough: a body that is no time fails, and the earlier 300 stays
    // instead of falling back to 0.
    server_.answer("GET", "/UtcNow/", 200, "<html>busy</html>");
    EXPECT_EQ(usecases::calibrate(), CalibrateOutcome::Failed);
    EXPECT_EQ(platform_.preferences.getInteger("time"), std::optional<std::int64_t>(300));
    EXPECT_EQ(process::clockOffset(), 300);

    test::DeadPort dead;
    platform_.settings.serviceHost = dead.host();
    EXPECT_EQ(usecases::calibrate(), CalibrateOutcome::Failed);
    EXPECT_EQ(process::clockOffset(), 300);
}

TEST_F(UseCasesTest, CheckForUpdateGivesAListingOnlyForAnotherVersion) {
    struct Row {
        const char* name;
        std::string body;
        std::optional<std::string> listed;
        bool failure;  // no usable answer: a cause is noted
    };
    const std::string local = localVersion();
    const Row rows[] = {
        {"Other", R"({"resultCount":1,"results":[{"version":"0.9"}]})", "0.9", false},
        {"Same", R"({"resultCount":1,"results":[{"version":")" + local + "\"}]}", std::nullopt,
         false},
        {"NotListed", R"({"resultCount":0,"results":[]})", std::nullopt, false},
        {"NoLookupAnswer", "<html></html>", std::nullopt, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        (void)takeFailureCause();
        server_.answer("GET", "/lookup", 200, row.body);
        const std::optional<StoreListing> listing = usecases::checkForUpdate();
        EXPECT_EQ(listing ? std::optional<std::string>(listing->version) : std::nullopt,
                  row.listed);
        // Same, NotListed and NoLookupAnswer all give no listing; the cause is what separates a
        // failed lookup from having nothing to offer.
        EXPECT_EQ(!takeFailureCause().empty(), row.failure);
    }
}

// Every outcome but Bound is told by an alert with a title; only a success has no message.
TEST(OutcomeAlerts, EveryFailureHasATitleAndAMessageSaysWhatToCheck) {
    EXPECT_STREQ(alertFor(SendCodeOutcome::Sent).title, alertText::kSent);
    EXPECT_STREQ(alertFor(SendCodeOutcome::Sent).message, "");
    EXPECT_STREQ(alertFor(SendCodeOutcome::NoNetwork).message, alertText::kCheckNetwork);
    EXPECT_STREQ(alertFor(SendCodeOutcome::Refused).title, alertText::kSendFailed);
    EXPECT_STREQ(alertFor(SendCodeOutcome::Refused).message, "");
    // A null title, not an empty one, marks the outcome that has no alert, so code that shows
    // alerts has to test for it first.
    EXPECT_EQ(alertFor(BindOutcome::Bound).title, nullptr);
    for (const BindOutcome outcome :
         {BindOutcome::NoNetwork, BindOutcome::Refused, BindOutcome::NotSaved}) {
        SCOPED_TRACE(outcomeName(outcome));
        EXPECT_STREQ(alertFor(outcome).title, alertText::kVerifyFailed);
    }
    EXPECT_STREQ(alertFor(BindOutcome::NoNetwork).message, alertText::kCheckNetwork);
    EXPECT_STREQ(alertFor(BindOutcome::Refused).message, alertText::kCheckCode);
    EXPECT_STREQ(alertFor(BindOutcome::NotSaved).message, alertText::kBindingNotSaved);
    EXPECT_STREQ(alertFor(CalibrateOutcome::Calibrated).title, alertText::kCalibrated);
    EXPECT_STREQ(alertFor(CalibrateOutcome::Calibrated).message, "");
    for (const CalibrateOutcome outcome : {CalibrateOutcome::NoNetwork, CalibrateOutcome::Failed}) {
        SCOPED_TRACE(outcomeName(outcome));
        EXPECT_STREQ(alertFor(outcome).title, alertText::kCalibrationFailed);
        EXPECT_STREQ(alertFor(outcome).message, alertText::kCalibrationFailedMessage);
    }
}

}  // namespace
}  // namespace zel
