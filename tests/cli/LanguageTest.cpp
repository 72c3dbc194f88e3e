// Black-box: the built zeltoken prints the screens' texts in English under an English locale
// and byte for byte in Chinese under every other, by LC_ALL, LC_MESSAGES, LANG precedence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cli/RunProcess.h"
#include "tests/support/TempDir.h"

namespace zel {
namespace {

TEST(CliLanguage, TheCalibrationAlertFollowsTheLocale) {
    struct Row {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        const char* out;
    };
    const Row rows[] = {
        {"", "", "C", "校准失败\n"},
        {"", "", "C.UTF-8", "校准失败\n"},
        {"", "", "zh_CN.UTF-8", "校准失败\n"},
        {"", "", "fr_FR.UTF-8", "校准失败\n"},
        {"", "", "", "校准失败\n"},
        {"", "", "en_US.UTF-8", "Calibration failed\n"},
        {"", "en_GB.UTF-8", "zh_CN.UTF-8", "Calibration failed\n"},
        {"C", "", "en_US.UTF-8", "校准失败\n"},
        {"en_US.UTF-8", "", "C", "Calibration failed\n"},
    };
    test::TempDir home;
    // Unbound, and the service's port closed: the bind screen's calibration fails at once.
    home.write("settings.ini", "service_host = 127.0.0.1:1\ncredential_store = file\n");
    for (const Row& row : rows) {
        const std::vector<std::string> env = {
            "ZELTOKEN_HOME=" + home.path().string(), std::string("LC_ALL=") + row.lcAll,
            std::string("LC_MESSAGES=") + row.lcMessages, std::string("LANG=") + row.lang};
        const test::ProcessOutcome r = test::runProcess({ZEL_ZELTOKEN_BINARY, "calibrate"}, env);
        const std::string name = std::string(row.lcAll) + "/" + row.lcMessages + "/" + row.lang;
        EXPECT_EQ(r.status, 1) << name << ": " << r.err;
        EXPECT_EQ(r.out, row.out) << name;
    }
}

}  // namespace
}  // namespace zel
