/*
 * Checks how a store lookup answer becomes a decision about updating and a link to open. The first
 * tables feed raw response bodies to the parser and compare the version it finds, then compare
 * local and store version texts. The listing tests follow a link through two stages: parsing keeps
 * or refuses it by its form, then updatePageLink compares its host with the one in Settings. Most
 * cases are table rows carrying a name, so a failure points at its row. The bodies and settings
 * are built in the tests themselves.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/Settings.h"
#include "wire/UpdateCheck.h"

namespace zel {
namespace {

// One response body and the version expected from it. The name becomes part of the generated
// test's name, so it must be unique in the table and hold only characters GoogleTest accepts
// there.
struct LookupCase {
    const char* name;
    // GoogleTest finds this by argument-dependent lookup and prints the row's name; without it, a
    // failing parameter would be shown as raw bytes. A friend function is no data member, so the
    // braces in the table still fill name, body, store in order.
    friend void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }
    std::string body;
    // nullopt means that the body yields no version at all, which differs from an empty version
    // text.
    std::optional<std::string> store;
};

class StoreVersion : public ::testing::TestWithParam<LookupCase> {};

TEST_P(StoreVersion, FromLookup) {
    EXPECT_EQ(storeVersionFromLookup(GetParam().body), GetParam().store) << GetParam().body;
}

// The count rows pin down that a count may be a number or decimal text and must not come to zero:
// -2 and "-1" pass, while 0, "00" and 0.5 give no version. Only the first result is consulted, so
// a count of 2 with the version in the second entry still gives nullopt. A malformed or truncated
// body also ends in nullopt.
INSTANTIATE_TEST_SUITE_P(
    Table, StoreVersion,
    ::testing::Values(
        LookupCase{"One", R"({"resultCount":1,"results":[{"version":"1.0"}]})", "1.0"},
        LookupCase{
            "OthersIgnored",
            R"({"x":[1],"resultCount":1,"results":[{"a":2,"version":"2.1","b":{}},{"version":"9"}]})",
            "2.1"},
        LookupCase{"CountAsText", R"({"resultCount":"3","results":[{"version":"1.1"}]})", "1.1"},
        LookupCase{"CountAsSignedText", R"({"resultCount":"-1","results":[{"version":"1.1"}]})",
                   "1.1"},
        LookupCase{"CountAsFloat", R"({"resultCount":1.0,"results":[{"version":"1.1"}]})", "1.1"},
        LookupCase{"CountNegative", R"({"resultCount":-2,"results":[{"version":"1.1"}]})", "1.1"},
        LookupCase{"CountZero", R"({"resultCount":0,"results":[{"version":"1.1"}]})", std::nullopt},
        LookupCase{"CountZeroText", R"({"resultCount":"00","results":[{"version":"1.1"}]})",
                   std::nullopt},
        LookupCase{"CountFraction", R"({"resultCount":0.5,"results":[{"version":"1.1"}]})",
                   std::nullopt},
        LookupCase{"CountNotDecimal", R"({"resultCount":"three","results":[{"version":"1"}]})",
                   std::nullopt},
        LookupCase{"CountEmptyText", R"({"resultCount":"","results":[{"version":"1"}]})",
                   std::nullopt},
        LookupCase{"CountBoolean", R"({"resultCount":true,"results":[{"version":"1"}]})",
                   std::nullopt},
        LookupCase{"CountNull", R"({"resultCount":null,"results":[{"version":"1"}]})",
                   std::nullopt},
        LookupCase{"CountMissing", R"({"results":[{"version":"1.1"}]})", std::nullopt},
        LookupCase{"ResultsEmpty", R"({"resultCount":1,"results":[]})", std::nullopt},
        LookupCase{"ResultsMissing", R"({"resultCount":1})", std::nullopt},
        LookupCase{"ResultsNotArray", R"({"resultCount":1,"results":{"version":"1"}})",
                   std::nullopt},
        LookupCase{"FirstNotObject", R"({"resultCount":1,"results":["1.0"]})", std::nullopt},
        LookupCase{"VersionMissing", R"({"resultCount":1,"results":[{"v":"1.0"}]})", std::nullopt},
        LookupCase{"VersionNumber", R"({"resultCount":1,"results":[{"version":1.0}]})",
                   std::nullopt},
        LookupCase{"OnlySecondHasVersion", R"({"resultCount":2,"results":[{},{"version":"1.0"}]})",
                   std::nullopt},
        LookupCase{"TopLevelArray", R"([{"resultCount":1,"results":[{"version":"1"}]}])",
                   std::nullopt},
        LookupCase{"TopLevelString", R"("1.0")", std::nullopt},
        LookupCase{"Html", "<html><body>502 Bad Gateway</body></html>", std::nullopt},
        LookupCase{"Empty", "", std::nullopt},
        LookupCase{"Truncated", R"({"resultCount":1,"results":[{"version":"1.)", std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

struct DecisionCase {
    const char* name;
    friend void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }
    std::string local;
    std::optional<std::string> store;
    // True when the store's version counts as different from the local one, whichever is higher.
    bool other;
};

class OtherVersion : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(OtherVersion, Decides) {
    EXPECT_EQ(isOtherVersion(GetParam().local, GetParam().store), GetParam().other);
}

// The comparison is of exact text, not of version order: "0.9" against a local "1.0" counts as
// other, and so do "1.0.0" and "1.0 " with its trailing blank. An absent store version gives
// false, but a present empty one gives true, so the two must not be merged.
INSTANTIATE_TEST_SUITE_P(Table, OtherVersion,
                         ::testing::Values(DecisionCase{"Same", "1.0", "1.0", false},
                                           DecisionCase{"ExtraComponent", "1.0", "1.0.0", true},
                                           DecisionCase{"StoreLower", "1.0", "0.9", true},
                                           DecisionCase{"StoreHigher", "1.0", "1.1", true},
                                           DecisionCase{"CaseCounts", "1.0b", "1.0B", true},
                                           DecisionCase{"BlankCounts", "1.0", "1.0 ", true},
                                           DecisionCase{"NoStoreVersion", "1.0", std::nullopt,
                                                        false},
                                           DecisionCase{"EmptyStoreVersion", "1.0", "", true}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(StoreListing, KeepsAnHttpTrackViewUrlAndNothingElse) {
    struct Row {
        const char* name;
        std::string link;  // the JSON text of "trackViewUrl"
        std::optional<std::string> kept;
    };
    const std::string page = "https://apps.example.com/app/zeltoken/id1000000001?uo=4";
    const Row rows[] = {
        {"Https", "\"" + page + "\"", page},
        {"Http", R"("http://127.0.0.1:8080/app/1")", "http://127.0.0.1:8080/app/1"},
        {"File", R"("file:///etc/passwd")", std::nullopt},
        {"OtherScheme", R"("x-program://run?cmd=rm")", std::nullopt},
        {"SchemeCase", R"("HTTPS://apps.example.com/")", std::nullopt},
        {"NoHost", R"("https:///etc")", std::nullopt},
        {"OnlyScheme", R"("https://")", std::nullopt},
        {"Blank", R"("https://apps.example.com/a b")", std::nullopt},
        {"NewLine", R"("https://apps.example.com/\nx")", std::nullopt},
        {"NonAscii", R"("https://apps.example.com/\u00e9")", std::nullopt},
        {"TooLong", "\"https://a.example/" + std::string(kMaxPageLinkBytes, 'a') + "\"",
         std::nullopt},
        {"Number", "17", std::nullopt},
        {"Null", "null", std::nullopt},
    };
    for (const Row& row : rows) {
        // For the Number row this gives
        // {"resultCount":1,"results":[{"version":"2.0","trackViewUrl":17}]}.
        const std::string body =
            R"({"resultCount":1,"results":[{"version":"2.0","trackViewUrl":)" + row.link + "}]}";
        const std::optional<StoreListing> listing = storeListingFromLookup(body);
        // Must stop the test here, since the following lines dereference the optional.
        ASSERT_TRUE(listing.has_value()) << row.name;
        // A refused link must not cost the listing its version.
        EXPECT_EQ(listing->version, "2.0") << row.name;
        EXPECT_EQ(listing->trackViewUrl, row.kept) << row.name;
        // A text that is no page link is remembered as refused; a number or null is no link.
        const bool text = row.link.front() == '"';
        // The file: row starts with a quote and keeps nothing, so true is expected; 17 has no
        // quote, so false.
        EXPECT_EQ(listing->refusedLink, text && !row.kept) << row.name;
    }
    // A missing key is treated like null: the listing exists, without a link.
    EXPECT_EQ(
        storeListingFromLookup(R"({"resultCount":1,"results":[{"version":"2"}]})")->trackViewUrl,
        std::nullopt);
}

TEST(StoreListing, UpdateLinkIsTheStorePageOrATrackViewUrlOnTheStoresHost) {
    Settings settings;
    // Mixed case and a port on purpose: the store page link keeps this text as written, while host
    // comparison must ignore both.
    settings.storeHost = "Store.Example:8080";
    settings.storeId = "1000000001";
    const std::string storePage =
        "itms-apps://Store.Example:8080/WebObjects/MZStore.woa/wa/viewSoftware?id=1000000001";
    EXPECT_EQ(storePageLink(settings), storePage);
    struct Row {
        const char* name;
        std::optional<std::string> link;
        bool refused;                      // the answer held a link that is no page link
        std::optional<std::string> opens;  // nullopt: nothing opens
    };
    // NoLink and RefusedScheme both lack a link and differ only in the flag: the first falls back
    // to the store page, the second opens nothing. A link on the same host is returned unchanged,
    // even with port 81 instead of 8080.
    const Row rows[] = {
        {"NoLink", std::nullopt, false, storePage},
        {"SameHostHttps", "https://store.example/app/1", false, "https://store.example/app/1"},
        {"SameHostOtherPortAndCase", "http://STORE.example:81/a?b#c", false,
         "http://STORE.example:81/a?b#c"},
        {"OtherHost", "https://apps.example.com/x", false, std::nullopt},
        {"StoreHostAsUserPart", "https://store.example@evil.example/x", false, std::nullopt},
        {"StoreHostAsSubdomain", "https://store.example.evil.example/", false, std::nullopt},
        {"StoreHostInThePath", "https://evil.example/store.example", false, std::nullopt},
        // A browser's host is evil.example, before the backslash.
        {"BackslashBeforeAUserPart", "https://evil.example\\@store.example/", false, std::nullopt},
        // Another parser's host is evil.example, after the "@".
        {"BackslashInAUserPart", "https://store.example\\@evil.example/", false, std::nullopt},
        {"BackslashInThePathIsAPath", "https://store.example/a\\b", false,
         "https://store.example/a\\b"},
        {"RefusedScheme", std::nullopt, true, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StoreListing listing{"2.0", row.link, row.refused};
        Result<std::string> link = updatePageLink(listing, settings);
        // Tests whether a link is expected at all, not what it contains.
        if (row.opens) {
            ASSERT_TRUE(link.ok()) << link.error();
            EXPECT_EQ(link.value(), *row.opens);
        } else {
            ASSERT_FALSE(link.ok());
            EXPECT_NE(link.error().find("nothing was opened"), std::string::npos) << link.error();
        }
    }
    // The message names both hosts in their compared form, so "Store.Example:8080" appears as
    // store.example.
    EXPECT_NE(updatePageLink(StoreListing{"2.0", "https://apps.example.com/x"}, settings)
                  .error()
                  .find("goes to apps.example.com, not to the store's host store.example"),
              std::string::npos);
}

TEST(StoreListing, HostOfAddress) {
    struct Row {
        const char* address;
        const char* host;
    };
    // Scheme, user part, port, path and query are dropped and letters lowered. The colons in
    // "u:p@" and inside the brackets show that cutting at the first colon would not do; an IPv6
    // host keeps its brackets.
    const Row rows[] = {
        {"127.0.0.1:8080", "127.0.0.1"},
        {"https://Store.Example:443/x", "store.example"},
        {"http://u:p@h.example/x", "h.example"},
        {"[::1]:8080", "[::1]"},
        {"https://[2001:db8::1]/x", "[2001:db8::1]"},
        {"h.example?x=y", "h.example"},
        {"", ""},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(hostOfAddress(row.address), row.host) << row.address;
    }
}

TEST(UpdateCheck, LocalVersionIsTheProjectVersion) {
    const std::string version = localVersion();
    // Needed beside the next check, which an empty string would pass, as it has no character
    // outside the set.
    EXPECT_FALSE(version.empty());
    EXPECT_EQ(version.find_first_not_of("0123456789."), std::string::npos) << version;
}

}  // namespace
}  // namespace zel
