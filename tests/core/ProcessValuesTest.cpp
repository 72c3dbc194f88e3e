/*
 * Checks the values that live as long as the process: a clock offset, a network flag and a hidden
 * flag. They are shared by every test in the binary, so tests that change them use a fixture that
 * resets them afterwards.
 */
#include "core/ProcessValues.h"

#include <gtest/gtest.h>

#include "core/TokenStore.h"
#include "platform/CredentialStore.h"
#include "platform/Preferences.h"
#include "tests/support/MemoryStores.h"

namespace zel {
namespace {

// Declared first so that it also holds when the whole binary runs in one process.
TEST(ProcessValues, StartAtZeroAndFalse) {
    EXPECT_EQ(process::clockOffset(), 0);
    EXPECT_FALSE(process::networkState().load());
    EXPECT_FALSE(process::infoHidden());
}

struct ProcessValuesChange : ::testing::Test {
    void TearDown() override { process::resetForTests(); }
};

TEST_F(ProcessValuesChange, HoldWhatWasWrittenUntilReset) {
    // This is the smallest 32-bit value, spelled as a subtraction because 2147483648 does not fit
    // in an int.
    process::setClockOffset(-2147483647 - 1);
    process::networkState().store(true);
    process::setInfoHidden(true);
    EXPECT_EQ(process::clockOffset(), -2147483647 - 1);
    EXPECT_TRUE(process::networkState().load());
    EXPECT_TRUE(process::infoHidden());
    process::resetForTests();
    EXPECT_EQ(process::clockOffset(), 0);
    EXPECT_FALSE(process::networkState().load());
    EXPECT_FALSE(process::infoHidden());
}

// Neither offset follows the other: storing 3600 leaves the process value at 0, and setting that
// to -7 leaves 3600 stored.
TEST_F(ProcessValuesChange, OffsetIsNotThePersistedOne) {
    MemoryPreferences prefs;
    MemoryCredentialStore creds;
    TokenStore store(prefs, creds);
    store.setClockOffset(3600);
    EXPECT_EQ(process::clockOffset(), 0);
    process::setClockOffset(-7);
    EXPECT_EQ(store.clockOffset(), 3600);
}

}  // namespace
}  // namespace zel
