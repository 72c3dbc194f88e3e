// The activation request's pure parts: the code's offset, the model name, the URL template.
#include "service/ActivationRequest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace zel {
namespace {

TEST(ActivationRequestPureTest, OffsetIsMinus60WrappingInSigned32Bits) {
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    struct Row {
        std::int32_t process;
        std::int32_t expected;
    };
    const Row rows[] = {
        {0, -60},          {70, 10},          {60, 0},
        {-30, -90},        {kMax, kMax - 60}, {kMin + 60, kMin},
        {kMin + 59, kMax}, {kMin, kMax - 59}, {kMin + 10, 2147483598},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(activationCodeOffset(row.process), row.expected)
            << "process offset " << row.process;
    }
}

TEST(ActivationRequestPureTest, ModelBlanksBecomeUnderscoresAndNothingElseChanges) {
    struct Row {
        const char* model;
        const char* sent;
    };
    const Row rows[] = {
        {"iPhone", "iPhone"},
        {"Standard PC", "Standard_PC"},
        {"Virtual  Machine X", "Virtual__Machine_X"},
        {" edge ", "_edge_"},
        {"", ""},
        {"a\tb&c=d", "a\tb&c=d"},  // only the blank is replaced
    };
    for (const Row& row : rows) {
        EXPECT_EQ(activationModelName(row.model), row.sent) << "model '" << row.model << "'";
    }
}

TEST(ActivationRequestPureTest, UrlTemplateIsPlainSubstitutionInItsOrder) {
    ActivationUrlParts parts;
    parts.serviceOrigin = "http://svc.example:8080";
    parts.encryptedPhone = "ab$c-d==";
    parts.code = "012345";
    parts.model = "Std_PC";
    parts.systemVersion = "12.1%20x";
    EXPECT_EQ(formatActivationUrl(parts),
              "http://svc.example:8080/v2/Activation/ab$c-d==,012345/"
              "?device=ios&platform=ios&model=Std_PC&version=12.1%20x");
}

}  // namespace
}  // namespace zel
