// Black-box: the first line of `zeltoken watch` (the password screen's line), then Ctrl-C. A
// verification code that cannot be read shows dashes, never the code of an empty secret.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/cli/RunProcess.h"
#include "tests/support/TempDir.h"

namespace zel {
namespace {

// Starts watch with its output on a FIFO the shell keeps open, reads its first line, sends
// SIGINT and prints "status=N" and then that line.
const char* const kFirstLineThenInterrupt =
    "d=$(mktemp -d) && mkfifo \"$d/out\" || exit 99\n"
    "\"$0\" watch >\"$d/out\" & pid=$!\n"
    "exec 3<\"$d/out\"\n"
    "IFS= read -r line <&3\n"
    "kill -INT $pid\n"
    "wait $pid\n"
    "status=$?\n"
    "exec 3<&-\n"
    "rm -r \"$d\"\n"
    "printf 'status=%s\\n%s\\n' \"$status\" \"$line\"\n";

TEST(WatchVerb, TheFirstLineShowsTheCodeOnlyWhenTheVerificationCodeCanBeRead) {
    struct Row {
        const char* name;
        bool credentialsReadable;
        const char* line;  // the pattern of the first line
    };
    const Row rows[] = {
        // In the last 10 s of a step the line also shows the next code.
        {"Readable", true, R"re(\d \d \d \d \d \d   \d{1,2}"(  下一个( \d){6} )?)re"},
        {"Unreadable", false, R"re(- - - - - -   \d{1,2}")re"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir home;
        // Nothing answers there: the monitor's report leads to no clock check worth waiting for.
        home.write("settings.ini", "service_host = 127.0.0.1:1\ncredential_store = file\n");
        home.write("preferences.json", R"({"sn":"13800138000","time":7})");
        if (row.credentialsReadable) {
            home.write("credentials.json", R"({"secr":"246810"})");
        } else {
            std::filesystem::create_directory(home / "credentials.json");
        }
        const test::ProcessOutcome run =
            test::runProcess({"sh", "-c", kFirstLineThenInterrupt, ZEL_ZELTOKEN_BINARY},
                             {"ZELTOKEN_HOME=" + home.path().string()});
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string status = test::firstLineOf(run.out);
        EXPECT_EQ(status, "status=0") << "Ctrl-C ends watch with 0: " << run.err;
        const std::string line = test::firstLineOf(run.out.substr(status.size() + 1));
        EXPECT_TRUE(std::regex_match(line, std::regex(row.line))) << line;
        EXPECT_EQ(std::filesystem::is_directory(home / "credentials.json"),
                  !row.credentialsReadable)
            << "the unreadable store is left as it was";
    }
}

}  // namespace
}  // namespace zel
