/*
 * Runs JsonFilePreferences against real files in a temp folder, and ends with the in-memory
 * MemoryPreferences, which follows the same type rules. Most tests put a file in place, let a
 * store read or write it, then compare the returned values, the bytes on disk, the names in the
 * folder and the log. Others change the file behind a live store, since each read must reflect the
 * file as it is at that moment. Several tests alter state beyond the store, such as the umask,
 * file modes or a size limit, and undo it before their closing checks.
 */
#include <sys/stat.h>

#include <fcntl.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/Preferences.h"
#include "tests/support/FileFaults.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MemoryStores.h"
#include "tests/support/TempDir.h"

namespace zel {
namespace {

using nlohmann::json;

using test::modeOf;
using test::namesIn;

// home() is a subfolder that does not exist at first, so tests can watch the store create it.
// writeFile creates it for tests that need a file before the store runs; content() reads the raw
// text without going through the store.
class JsonFilePreferencesTest : public ::testing::Test {
protected:
    std::filesystem::path home() const { return dir_ / "home"; }
    std::filesystem::path file() const { return home() / "preferences.json"; }
    std::string content() const { return dir_.read("home/preferences.json"); }
    void writeFile(const std::string& text) {
        std::filesystem::create_directories(home());
        dir_.write("home/preferences.json", text);
    }
    test::TempDir dir_;
};

TEST_F(JsonFilePreferencesTest, RoundTripCreatesPrivateFolderAndFile) {
    mode_t oldMask = ::umask(0);  // the modes must not depend on the caller's umask
    JsonFilePreferences prefs(file());
    EXPECT_EQ(prefs.getString("sn"), std::nullopt);
    EXPECT_EQ(prefs.getInteger("time"), std::nullopt);
    EXPECT_FALSE(prefs.contains("sn"));
    EXPECT_FALSE(std::filesystem::exists(home())) << "a read creates nothing";

    // The spaces at both ends are part of the value and must come back untrimmed.
    ASSERT_TRUE(prefs.setString("sn", " 138 0013 8000 ").ok());
    ASSERT_TRUE(prefs.setInteger("time", -7).ok());
    ::umask(oldMask);
    // With a umask of 0 nothing is masked off, so these modes are exactly what the store asked
    // for.
    EXPECT_EQ(modeOf(home()), 0700u);
    EXPECT_EQ(modeOf(file()), 0600u);

    EXPECT_EQ(prefs.getString("sn"), std::optional<std::string>(" 138 0013 8000 "));
    EXPECT_EQ(prefs.getInteger("time"), std::optional<std::int64_t>(-7));
    EXPECT_TRUE(prefs.contains("sn"));
    EXPECT_EQ(json::parse(content()), json({{"sn", " 138 0013 8000 "}, {"time", -7}}));

    // The two limits and 1 << 40 do not fit 32 bits, and INT64_MAX has no exact double, so a
    // detour through a narrower or floating type would change a value.
    for (std::int64_t value : {INT64_MIN, INT64_MAX, std::int64_t{0}, std::int64_t{1} << 40}) {
        ASSERT_TRUE(prefs.setInteger("time", value).ok());
        EXPECT_EQ(prefs.getInteger("time"), std::optional<std::int64_t>(value));
    }
    // An empty text is a stored value, distinct from an absent key.
    ASSERT_TRUE(prefs.setString("sn", "").ok());
    EXPECT_EQ(prefs.getString("sn"), std::optional<std::string>(""));
    ASSERT_TRUE(prefs.remove("sn").ok());
    EXPECT_FALSE(prefs.contains("sn"));
    // Removing a key that is not there counts as success.
    ASSERT_TRUE(prefs.remove("never-there").ok());
    EXPECT_EQ(namesIn(home()), std::set<std::string>{"preferences.json"}) << "no temp file left";
}

// Two stores on one path stand in for two processes. Neither is told of the other's writes, so a
// value kept in memory without checking the file would show up as stale here. A write must also
// keep the key that the other store wrote.
TEST_F(JsonFilePreferencesTest, EveryReadSeesTheFileAsItIsNow) {
    JsonFilePreferences cli(file());
    JsonFilePreferences gui(file());
    ASSERT_TRUE(cli.setString("sn", "13800138000").ok());
    EXPECT_EQ(gui.getString("sn"), std::optional<std::string>("13800138000"));
    ASSERT_TRUE(gui.setInteger("time", 60).ok());
    EXPECT_EQ(cli.getInteger("time"), std::optional<std::int64_t>(60));
    EXPECT_EQ(cli.getString("sn"), std::optional<std::string>("13800138000"));
    // Another process replaces the file with one of the same size.
    writeFile(R"({"sn":"13900139000","time":61})");
    EXPECT_EQ(cli.getString("sn"), std::optional<std::string>("13900139000"));
    EXPECT_EQ(cli.getInteger("time"), std::optional<std::int64_t>(61));
}

// A file last changed long ago is parsed once and its object reused; every change another
// process can make is still seen at the next read.
TEST_F(JsonFilePreferencesTest, AFileParsedOnceStillShowsEachChange) {
    const std::string before = R"({"sn":"13800138000","time":5})";
    const std::string after = R"({"sn":"13900139000","time":6})";  // the same size
    // Its times a minute back, as a file written by an earlier run has them; each file aged
    // gets the very same times.
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 60;
    times[1] = times[0];
    // Sets access and modification time alike. The lambda must return void because ASSERT_EQ does
    // a bare return, which leaves only the lambda and not the test.
    auto age = [&](const std::filesystem::path& path) {
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    struct Row {
        const char* name;
        std::function<void()> change;
        std::optional<std::string> sn;  // what the next read shows
    };
    const Row rows[] = {
        {"replaced by another file of the same size and the same times",
         [&] {
             // next.json is written while the old file still exists, so the two have different
             // inode numbers. After the rename, path, size and modification time all match the old
             // file; a store that compared only those would keep showing 13800138000.
             dir_.write("home/next.json", after);
             age(home() / "next.json");
             std::filesystem::rename(home() / "next.json", file());
         },
         "13900139000"},
        {"written in place, the same size", [&] { dir_.write("home/preferences.json", after); },
         "13900139000"},
        {"written in place, longer",
         [&] { dir_.write("home/preferences.json", R"({"sn":"13700137000","time":66})"); },
         "13700137000"},
        {"removed", [&] { std::filesystem::remove(file()); }, std::nullopt},
        {"made a folder",
         [&] {
             std::filesystem::remove(file());
             // A folder at the path must read as absent, not as the object parsed before.
             std::filesystem::create_directory(file());
         },
         std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears what the row before left behind, which may be a folder under the file's own name.
        std::filesystem::remove_all(home());
        writeFile(before);
        age(file());
        JsonFilePreferences prefs(file());
        // These two reads come before the change, so the store has already parsed the old file and
        // has something stale to return if it misses the change.
        ASSERT_EQ(prefs.getString("sn"), std::optional<std::string>("13800138000"));
        ASSERT_EQ(prefs.getInteger("time"), std::optional<std::int64_t>(5));
        row.change();
        EXPECT_EQ(prefs.getString("sn"), row.sn);
        // Each text used here has both keys or the file is gone, so "time" must be present exactly
        // when "sn" is.
        EXPECT_EQ(prefs.contains("time"), row.sn.has_value());
    }
}

// The desktop app reads its preferences from more than one thread: readers that share one store
// while another process replaces the file each see the old or the new file whole.
TEST_F(JsonFilePreferencesTest, ReadersOnSeveralThreadsSeeWholeFiles) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 60;  // settled files, so that the parsed object is shared
    times[1] = times[0];
    const std::string texts[] = {R"({"sn":"13800138000","time":1})",
                                 R"({"sn":"13900139000","time":2})"};
    // Builds the next file under another name and renames it over the old one. The rename is
    // atomic, so a reader that opens the path gets one of the two files whole, never a partly
    // written one.
    auto install = [&](int which) {
        dir_.write("home/next.json", texts[which]);
        ASSERT_EQ(::utimensat(AT_FDCWD, (home() / "next.json").c_str(), times, 0), 0);
        std::filesystem::rename(home() / "next.json", file());
    };
    writeFile(texts[0]);
    // Replaces the file just written with an aged one, so the readers start on a settled file too.
    install(0);
    JsonFilePreferences prefs(file());
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!done.load()) {
                // The two calls are separate reads, and the file may be replaced between them. A
                // text from one file with a number from the other is therefore allowed; only a
                // value that belongs to neither file, or a missing one, counts as torn.
                const auto sn = prefs.getString("sn");
                const auto time = prefs.getInteger("time");
                const bool first = sn == std::optional<std::string>("13800138000");
                const bool second = sn == std::optional<std::string>("13900139000");
                if ((!first && !second) || !time || *time < 1 || *time > 2) {
                    torn.fetch_add(1);
                }
            }
        });
    }
    // Odd rounds install the second text and even rounds the first. Round 200 is the last, so the
    // file ends with 13800138000, which the final check expects.
    for (int round = 1; round <= 200; ++round) {
        install(round % 2);
    }
    // The readers use locals of this test by reference, so they have to be stopped and joined
    // before it returns.
    done.store(true);
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(prefs.getString("sn"), std::optional<std::string>("13800138000"));
}

TEST_F(JsonFilePreferencesTest, OtherJsonTypesReadAsAbsentAndSurviveWrites) {
    // Each value has a type its getter must refuse. 18446744073709551615 is 2^64 - 1, a valid JSON
    // integer that does not fit int64_t and would turn into -1 if it were simply cast.
    const std::string original =
        R"({"time":"12","sn":5,"list":[1,{"a":null}],"f":12.0,"big":18446744073709551615,)"
        R"("secr":true})";
    writeFile(original);
    JsonFilePreferences prefs(file());
    EXPECT_EQ(prefs.getInteger("time"), std::nullopt) << "a text is not an integer";
    EXPECT_EQ(prefs.getString("sn"), std::nullopt) << "a number is not a text";
    EXPECT_EQ(prefs.getInteger("f"), std::nullopt) << "a float is not an integer";
    EXPECT_EQ(prefs.getInteger("big"), std::nullopt) << "past the signed 64-bit range";
    EXPECT_EQ(prefs.getString("secr"), std::nullopt);
    // contains looks at the key alone, so it is true even where the typed getter finds nothing.
    EXPECT_TRUE(prefs.contains("time"));

    // Adding one key rewrites the file, and the values the getters cannot return must survive
    // that. Parsed objects are compared, so spacing and key order do not matter.
    ASSERT_TRUE(prefs.setInteger("other", 1).ok());
    json expected = json::parse(original);
    expected["other"] = 1;
    EXPECT_EQ(json::parse(content()), expected);
}

TEST_F(JsonFilePreferencesTest, NotAnObjectIsKeptAsideLoggedAndReadsEmpty) {
    // The binary row passes its length because the text starts with a NUL byte; without it the
    // string would be empty and repeat the row above. The array, text and null rows are valid JSON
    // but not objects.
    const std::pair<const char*, std::string> rows[] = {
        {"broken", "{\"sn\": \"1380"},
        {"array", "[1,2]"},
        {"text", "\"sn\""},
        {"empty", ""},
        {"null", "null"},
        {"binary", std::string("\0\xff", 2)},
    };
    for (const auto& [name, text] : rows) {
        SCOPED_TRACE(name);
        // A folder of its own for each row, so copies kept aside for earlier rows cannot affect
        // the name or the checks.
        test::TempDir dir;
        const auto path = dir / "preferences.json";
        dir.write("preferences.json", text);
        JsonFilePreferences prefs(path);
        test::LogCapture log;
        // A plain read is enough to move the bad file aside; no write is needed.
        EXPECT_EQ(prefs.getString("sn"), std::nullopt);
        const std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        std::smatch match;
        std::regex pattern(
            R"(preferences\.json is not a JSON object; kept aside as (preferences\.json\.corrupt-\d+))");
        ASSERT_TRUE(std::regex_match(lines[0], match, pattern)) << lines[0];
        // match[1] is the name taken from the log line, so this also proves that the log points at
        // the file that really exists.
        EXPECT_EQ(dir.read(match[1]), text) << "kept byte for byte";
        EXPECT_FALSE(std::filesystem::exists(path));

        ASSERT_TRUE(prefs.setString("sn", "1").ok());
        // The new file starts from an empty object; nothing of the text kept aside is carried
        // over.
        EXPECT_EQ(json::parse(dir.read("preferences.json")), json({{"sn", "1"}}));
        EXPECT_EQ(log.lines().size(), 1u) << "kept aside once";
    }
}

TEST_F(JsonFilePreferencesTest, KeepingAsideNeverReplacesAnEarlierCopy) {
    std::filesystem::create_directories(home());
    // Earlier copies for this second and the next two, in case the clock moves on.
    const long now = static_cast<long>(::time(nullptr));
    std::set<std::string> earlier;
    // Takes the names the store would try first. If now were 1000, the copies end in 1000, 1001
    // and 1002, and a bad file found in second 1000 has to be kept as corrupt-1000-1.
    for (long t = now; t <= now + 2; ++t) {
        std::string name = "preferences.json.corrupt-" + std::to_string(t);
        dir_.write("home/" + name, "earlier " + name);
        earlier.insert(name);
    }
    writeFile("not json");
    JsonFilePreferences prefs(file());
    test::LogCapture log;
    // This read makes the store move the bad file aside.
    EXPECT_FALSE(prefs.contains("sn"));
    for (const auto& name : earlier) {
        EXPECT_EQ(dir_.read("home/" + name), "earlier " + name);
    }
    std::set<std::string> now_names = namesIn(home());
    std::vector<std::string> added;
    for (const auto& name : now_names) {
        // Sorts out the names that were there before. Exactly one may remain: a second would be a
        // leftover, such as the bad file still under its own name.
        if (earlier.count(name) == 0) {
            added.push_back(name);
        }
    }
    ASSERT_EQ(added.size(), 1u);
    EXPECT_TRUE(std::regex_match(added[0], std::regex(R"(preferences\.json\.corrupt-\d+-1)")))
        << added[0];
    EXPECT_EQ(dir_.read("home/" + added[0]), "not json");
    EXPECT_TRUE(log.contains("kept aside as " + added[0]));
}

TEST_F(JsonFilePreferencesTest, FailedWriteLeavesTheOldFileIntact) {
    JsonFilePreferences prefs(file());
    ASSERT_TRUE(prefs.setString("sn", "old").ok());
    const std::string before = content();
    test::LogCapture log;
    {
        // The new text is over 4096 bytes, so it cannot fit into 64. The block ends the limit
        // before the checks below run.
        test::FileSizeLimit limit(64);  // the disk fills up part way through the write
        Status failed = prefs.setString("sn", std::string(4096, '9'));
        EXPECT_FALSE(failed.ok());
    }
    // The old file must be whole after a write that broke off, which means the store may not write
    // into it directly.
    EXPECT_EQ(content(), before);
    EXPECT_EQ(prefs.getString("sn"), std::optional<std::string>("old"));
    EXPECT_EQ(namesIn(home()), std::set<std::string>{"preferences.json"}) << "temp file removed";
    EXPECT_TRUE(log.contains("File too large")) << "the failure is logged";
    // The value is nothing but nines, so even a fragment of it in the log would match.
    EXPECT_FALSE(log.contains("9999")) << "the value is not logged";
}

TEST_F(JsonFilePreferencesTest, TextThatIsNotUtf8IsRefusedNotThrown) {
    JsonFilePreferences prefs(file());
    ASSERT_TRUE(prefs.setString("sn", "old").ok());
    const std::string before = content();
    test::LogCapture log;
    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8. The JSON library throws by default
    // when asked to serialize such text, so the store has to hand back a failed Status instead of
    // letting an exception out.
    EXPECT_FALSE(prefs.setString("sn", "138\xff\xfe").ok());
    EXPECT_EQ(content(), before);
    EXPECT_TRUE(log.contains("not valid UTF-8"));
}

// With a plain file named home, neither the folder nor anything below it can be created. Reads
// then give no value, writes fail, and the file in the way stays as it was.
TEST_F(JsonFilePreferencesTest, HomeThatIsAFileFailsCleanly) {
    dir_.write("home", "a file where the folder should be");
    JsonFilePreferences prefs(file());
    test::LogCapture log;
    EXPECT_EQ(prefs.getString("sn"), std::nullopt);
    EXPECT_FALSE(prefs.setString("sn", "1").ok());
    EXPECT_EQ(dir_.read("home"), "a file where the folder should be");
}

TEST_F(JsonFilePreferencesTest, FolderWhereTheFileShouldBeIsNotReplaced) {
    // The inner folder is a marker: it is still there at the end only if the folder was neither
    // replaced nor emptied.
    std::filesystem::create_directories(file() / "inside");
    JsonFilePreferences prefs(file());
    test::LogCapture log;
    EXPECT_EQ(prefs.getString("sn"), std::nullopt);
    EXPECT_FALSE(prefs.setString("sn", "1").ok());
    EXPECT_TRUE(std::filesystem::is_directory(file() / "inside"));
    EXPECT_TRUE(log.contains("cannot read preferences.json"));
}

TEST_F(JsonFilePreferencesTest, UnreadableFileReadsAbsentAndIsNeverOverwritten) {
    JsonFilePreferences prefs(file());
    ASSERT_TRUE(prefs.setString("sn", "13800138000").ok());
    ASSERT_TRUE(prefs.setInteger("time", 5).ok());
    const std::string before = content();
    // Anyone may write the folder, so only the store's own refusal keeps the file.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
    // Replacing or deleting a file needs write permission on its folder, not on the file. With the
    // folder open to all, a rename over the unreadable file would succeed and lose both values.
    std::filesystem::permissions(home(), std::filesystem::perms::all);
    ::chmod(file().c_str(), 0);

    // One bit for each check, so that a single int can carry all the results out of the
    // unprivileged run; 15 means all four held.
    enum : int { kReadAbsent = 1, kWriteFailed = 2, kRemoveFailed = 4, kLogged = 8 };
    int result = test::runUnprivileged([&] {
        test::LogCapture log;
        // A new store that has parsed nothing yet, so it cannot answer from what prefs read while
        // the file was still readable.
        JsonFilePreferences other(file());
        int bits = 0;
        bits |= (!other.getString("sn") && !other.getInteger("time") && !other.contains("sn"))
                    ? kReadAbsent
                    : 0;
        // Writing one key means keeping the others, and those cannot be read here, so the store
        // must refuse rather than save a file with "time" alone.
        bits |= other.setInteger("time", 99).ok() ? 0 : kWriteFailed;
        bits |= other.remove("sn").ok() ? 0 : kRemoveFailed;
        bits |= log.contains("cannot read preferences.json: Permission denied") ? kLogged : 0;
        return bits;
    });
    // Has to come before the bit checks: -1 has every bit set, so a run that never took place
    // would pass all of them.
    ASSERT_NE(result, -1);
    EXPECT_TRUE(result & kReadAbsent);
    EXPECT_TRUE(result & kWriteFailed);
    EXPECT_TRUE(result & kRemoveFailed);
    EXPECT_TRUE(result & kLogged);
    ::chmod(file().c_str(), 0600);
    // Mode 0600 is back by now, so the file can be read again and compared with its old bytes.
    EXPECT_EQ(content(), before);
    EXPECT_EQ(namesIn(home()), std::set<std::string>{"preferences.json"});
}

TEST(MemoryPreferencesTest, TypesAndRefusedWrites) {
    MemoryPreferences prefs;
    ASSERT_TRUE(prefs.setString("time", "12").ok());
    EXPECT_EQ(prefs.getInteger("time"), std::nullopt);
    EXPECT_TRUE(prefs.contains("time"));
    // Writing an integer replaces the text under the same key, so from here on getString finds
    // nothing.
    ASSERT_TRUE(prefs.setInteger("time", 12).ok());
    EXPECT_EQ(prefs.getInteger("time"), std::optional<std::int64_t>(12));
    EXPECT_EQ(prefs.getString("time"), std::nullopt);
    // failWrites refuses remove as well as the setters, and a refused call leaves the earlier
    // value 12 in place.
    prefs.failWrites = true;
    EXPECT_FALSE(prefs.setInteger("time", 13).ok());
    EXPECT_FALSE(prefs.remove("time").ok());
    EXPECT_EQ(prefs.getInteger("time"), std::optional<std::int64_t>(12));
}

}  // namespace
}  // namespace zel
