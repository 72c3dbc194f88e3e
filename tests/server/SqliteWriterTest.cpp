// The SQLite backend's connections under many threads: every write of the process goes through
// one connection in turn (no writer of the process waits in SQLite's busy handler for another),
// reads run on their own connections, and nothing is lost or doubled.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "server/Store.h"
#include "tests/support/TempDir.h"

namespace zel::server {
namespace {

// The descriptors of this process open on `file` (each SQLite connection holds one).
int descriptorsOn(const std::filesystem::path& file) {
    int count = 0;
    std::error_code ec;
    const auto target = std::filesystem::canonical(file, ec);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkError;
        const auto linked = std::filesystem::read_symlink(entry.path(), linkError);
        if (!linkError && linked == target) {
            ++count;
        }
    }
    return count;
}

TEST(SqliteWriterTest, ConcurrentWritesShareOneConnectionAndAllCount) {
    test::TempDir dir;
    const auto file = dir / "z.db";
    auto opened = openStore("sqlite:" + file.string(), 8);
    ASSERT_TRUE(opened) << opened.error();
    Store& store = *opened.value();

    constexpr int kThreads = 16;
    constexpr int kWrites = 100;
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < kWrites; ++i) {
                const auto status = store.updatePhone("13800000000", "", 0, [](PhoneTxn& txn) {
                    ++txn.phone.daySends;
                    return true;
                });
                if (!status) {
                    ++failures;
                }
            }
        });
    }
    go.store(true);
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // Sixteen writers at once, and still one connection on the file: they took turns on it.
    EXPECT_EQ(descriptorsOn(file), 1);

    std::int64_t sends = -1;
    ASSERT_TRUE(store.updatePhone("13800000000", "", 0, [&](PhoneTxn& txn) {
        sends = txn.phone.daySends;
        return false;
    }));
    EXPECT_EQ(sends, kThreads * kWrites);

    // A read while a write is under way runs on a connection of its own.
    ASSERT_TRUE(store.updatePhone("13800000001", "", 0, [&](PhoneTxn&) {
        const auto state = store.verifyState("13800000001", "13800000001");
        EXPECT_TRUE(state) << state.error();
        return true;
    }));
    EXPECT_EQ(descriptorsOn(file), 2);
}

}  // namespace
}  // namespace zel::server
