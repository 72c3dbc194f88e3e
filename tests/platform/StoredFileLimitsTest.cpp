// The token's stored files (preferences.json, credentials.json) that are not what the token
// wrote: a symbolic link, something other than a regular file, or far too large. Each is
// refused with a clear error, never followed or read whole, and nothing is erased or replaced.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/CredentialStore.h"
#include "platform/Preferences.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace zel {
namespace {

namespace fs = std::filesystem;

struct StoreCase {
    const char* name;
    const char* file;
    // Reads the store's one text item, true when the read succeeded.
    std::function<bool(const fs::path&, std::string&)> read;
    // Writes an item.
    std::function<Status(const fs::path&)> write;
    const char* validContent;
};

const StoreCase kStores[] = {
    {"preferences", "preferences.json",
     [](const fs::path& file, std::string& out) {
         JsonFilePreferences prefs(file);
         out = prefs.getString("sn").value_or("");
         return !out.empty();
     },
     [](const fs::path& file) { return JsonFilePreferences(file).setString("sn", "2"); },
     R"({"sn": "13800138000"})"},
    {"credentials", "credentials.json",
     [](const fs::path& file, std::string& out) {
         auto found = FileCredentialStore(file).find("secr");
         if (!found || !found.value()) {
             return false;
         }
         out = *found.value();
         return true;
     },
     [](const fs::path& file) { return FileCredentialStore(file).store("secr", "2"); },
     R"({"secr": "482913"})"},
};

class StoredFileLimits : public ::testing::TestWithParam<StoreCase> {
protected:
    fs::path file() const { return dir / GetParam().file; }
    // Every entry of the folder with its kind and size, to show that nothing changed.
    std::string folderState() const {
        std::string state;
        for (const auto& name : test::namesIn(dir.path())) {
            struct stat st {};
            ::lstat((dir / name).c_str(), &st);
            state +=
                name + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + "\n";
        }
        return state;
    }
    void expectRefused(const std::string& why, Errc code) {
        const std::string before = folderState();
        std::string value;
        EXPECT_FALSE(GetParam().read(file(), value)) << value;
        EXPECT_TRUE(log.contains(why)) << (log.lines().empty() ? "" : log.lines().back());
        const Status written = GetParam().write(file());
        EXPECT_EQ(written.code(), code) << written.error();
        EXPECT_EQ(folderState(), before) << "nothing erased, replaced or kept aside";
    }

    test::TempDir dir;
    test::LogCapture log;
};

TEST_P(StoredFileLimits, ASymbolicLinkIsNeverFollowed) {
    // The target holds a valid store: following the link would read it, and a write through
    // it would replace a file the token does not own.
    dir.write("elsewhere.json", GetParam().validContent);
    fs::create_symlink(dir / "elsewhere.json", file());
    expectRefused(std::string(GetParam().file) + ": it is a symbolic link, which is not followed",
                  Errc::NotRegularFile);
    EXPECT_EQ(dir.read("elsewhere.json"), GetParam().validContent);
    EXPECT_TRUE(fs::is_symlink(file()));
}

TEST_P(StoredFileLimits, AFifoIsNotAFileAndNothingWaitsOnIt) {
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    expectRefused(std::string(GetParam().file) + ": not a regular file", Errc::NotRegularFile);
}

TEST_P(StoredFileLimits, AFileLargerThanOneMebibyteIsNotRead) {
    // 1 GiB, sparse: read whole it would cost a gigabyte of memory.
    dir.write(GetParam().file, GetParam().validContent);
    ASSERT_EQ(::truncate(file().c_str(), off_t{1} << 30), 0);
    ASSERT_EQ(::chmod(file().c_str(), 0600), 0);  // a credential file others may read is narrowed
    expectRefused(std::string(GetParam().file) + ": larger than 1048576 bytes; it was not read",
                  Errc::TooLarge);
}

TEST_P(StoredFileLimits, OneMebibyteIsStillRead) {
    std::string content = GetParam().validContent;
    content.resize(std::size_t{1} << 20, ' ');  // JSON allows the trailing blanks
    dir.write(GetParam().file, content);
    std::string value;
    EXPECT_TRUE(GetParam().read(file(), value));
    EXPECT_TRUE(GetParam().write(file()).ok());
}

INSTANTIATE_TEST_SUITE_P(Stores, StoredFileLimits, ::testing::ValuesIn(kStores),
                         [](const ::testing::TestParamInfo<StoreCase>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
}  // namespace zel
