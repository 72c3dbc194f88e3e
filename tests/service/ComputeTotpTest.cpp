#include "service/MavTools.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/Clock.h"
#include "platform/Platform.h"
#include "platform/Settings.h"
#include "tests/support/FakeClock.h"

namespace zel {
namespace {

constexpr std::int64_t kEpoch = 1262304000;  // 2010-01-01 00:00:00 UTC
const std::string kSeed = "sn=13800138000&secret_key=482913";

// Codes computed with python3 hmac/hashlib (tests/tools/totp_reference.py): step 7999999 is
// 212767, 8000000 is 705145; step 0 is 039437 and step 1 is 640136.
struct ComputeTotpTest : ::testing::Test {
    FakeClock clock{1742304000.7};
    Settings settings;
    Platform fakes() {
        Platform p;
        p.clock = &clock;
        p.settings = &settings;
        return p;
    }
};

TEST_F(ComputeTotpTest, ReadsThePlatformClockAndEpoch) {
    settings.tokenEpoch = kEpoch;
    ScopedPlatform scoped(fakes());
    EXPECT_EQ(MavTools::ComputeTOTP(kSeed, 0), "705145");
    EXPECT_EQ(MavTools::ComputeTOTP(kSeed, -60), "212767");
    clock.set(1262304000.0);
    EXPECT_EQ(MavTools::ComputeTOTP(kSeed, 0), "039437");
    settings.tokenEpoch = kEpoch - 60;  // the same instant is one step later
    EXPECT_EQ(MavTools::ComputeTOTP(kSeed, 0), "640136");
}

}  // namespace
}  // namespace zel
