// Every outcome of the screens' actions has a name and the exit status the verbs give for it.
#include <gtest/gtest.h>

#include <string>

#include "cli/Verbs.h"

namespace zel::cli {
namespace {

// Pins the name and exit status of the outcomes of sending a code, binding and calibrating in one
// table per enum. Each table goes through the same template, which calls the outcomeName and
// exitStatus overloads for its enum.
template <typename Outcome>
struct Row {
    Outcome outcome;
    const char* name;
    int status;
};

// Taking the array by reference lets the compiler deduce both the enum and the row count, so a
// table can grow without a length to keep in step.
template <typename Outcome, std::size_t N>
void expectRows(const Row<Outcome> (&rows)[N]) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcomeName(row.outcome), row.name);
        EXPECT_EQ(exitStatus(row.outcome), row.status);
    }
}

// The rows are written by hand, so a new enumerator is covered once its row is added here.
TEST(ExitStatusTest, OnlySuccessExits0AndEveryFailureExits1) {
    const Row<SendCodeOutcome> send[] = {
        {SendCodeOutcome::Sent, "Sent", kExitOk},
        {SendCodeOutcome::NoNetwork, "NoNetwork", kExitFailure},
        {SendCodeOutcome::Refused, "Refused", kExitFailure},
    };
    const Row<BindOutcome> bind[] = {
        {BindOutcome::Bound, "Bound", kExitOk},
        {BindOutcome::NoNetwork, "NoNetwork", kExitFailure},
        {BindOutcome::Refused, "Refused", kExitFailure},
        {BindOutcome::NotSaved, "NotSaved", kExitFailure},
    };
    const Row<CalibrateOutcome> calibrate[] = {
        {CalibrateOutcome::Calibrated, "Calibrated", kExitOk},
        {CalibrateOutcome::NoNetwork, "NoNetwork", kExitFailure},
        {CalibrateOutcome::Failed, "Failed", kExitFailure},
    };
    expectRows(send);
    expectRows(bind);
    expectRows(calibrate);
}

}  // namespace
}  // namespace zel::cli
