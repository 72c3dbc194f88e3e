// The failure kinds and the results that carry them.
#include "platform/Result.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "platform/Errc.h"

namespace zel {
namespace {

TEST(ErrcTest, EveryValueHasItsOwnName) {
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < kErrcCount; ++i) {
        const Errc code = errcAt(i);
        ASSERT_EQ(static_cast<std::size_t>(code), i);
        const std::string_view name = toString(code);
        EXPECT_FALSE(name.empty()) << i;
        EXPECT_NE(name, "unknown") << i;
        EXPECT_TRUE(seen.insert(name).second) << "two values named " << name;
        // Names are lower-case words joined by "-": safe in a log line and a test name.
        for (char c : name) {
            EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '-') << name;
        }
    }
    EXPECT_EQ(kErrcCount, static_cast<std::size_t>(Errc::End));
    EXPECT_EQ(toString(Errc::End), "unknown");
}

TEST(ErrcTest, NamesAreStable) {
    // Logs and test output carry these names: a rename is a visible change.
    EXPECT_EQ(toString(Errc::None), "none");
    EXPECT_EQ(toString(Errc::StoreRefused), "store-refused");
    EXPECT_EQ(toString(Errc::MalformedUrl), "malformed-url");
    EXPECT_EQ(toString(Errc::NotRegularFile), "not-regular-file");
    std::ostringstream printed;
    PrintTo(Errc::StoreLocked, &printed);
    EXPECT_EQ(printed.str(), "store-locked");
}

TEST(ResultTest, CarriesTheKindBesideTheDetail) {
    const Result<int> value = 7;
    EXPECT_TRUE(value.ok());
    EXPECT_EQ(value.code(), Errc::None);
    EXPECT_EQ(value.error(), "");

    const auto failed = Result<int>::failure(Errc::TooLarge, "the file is 2 MiB");
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.code(), Errc::TooLarge);
    EXPECT_EQ(failed.error(), "the file is 2 MiB");
}

TEST(StatusTest, CarriesTheKindBesideTheDetail) {
    const Status done = Status::success();
    EXPECT_TRUE(done.ok());
    EXPECT_EQ(done.code(), Errc::None);

    const Status refused = Status::failure(Errc::StoreRefused, "write refused");
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.code(), Errc::StoreRefused);
    EXPECT_EQ(refused.error(), "write refused");
}

}  // namespace
}  // namespace zel
