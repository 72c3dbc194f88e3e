// The SQLite backend's connections under many threads: every write of the process goes through
// one connection in turn (no writer of the process waits in SQLite's busy handler for another),
// reads run on their own connections, and nothing is lost or doubled.
//
// The store's checkpoint thread opens a connection of its own the first time the WAL passes its
// checkpoint mark, and keeps it. The disk flushes are interposed in this executable, so that a
// test can tell when that has happened: with synchronous=NORMAL no commit flushes once the WAL
// has its first frames, only a checkpoint does (and then the commit that starts the WAL anew).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "server/store/Store.h"
#include "tests/support/TempDir.h"

namespace {

struct Flushes {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
};

Flushes& flushes() {
    static Flushes* f = new Flushes;  // never destroyed: flushes come until the process ends
    return *f;
}

void countFlush() {
    Flushes& f = flushes();
    std::lock_guard lock(f.mutex);
    ++f.count;
    f.changed.notify_all();
}

template <typename F>
F realCall(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int fsync(int fd) {
    static auto real = realCall<int (*)(int)>("fsync");
    countFlush();
    return real(fd);
}

int fdatasync(int fd) {
    static auto real = realCall<int (*)(int)>("fdatasync");
    countFlush();
    return real(fd);
}

}  // extern "C"

namespace zel::server {
namespace {

constexpr auto kBound = std::chrono::seconds(60);  // a guard against a hang, not a wait for time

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

    // Whether the checkpoint thread's connection is there when the descriptors are counted
    // would depend on how the writes below happen to batch (fewer, larger commits leave the
    // WAL shorter). So it is made to be there first: lone commits (each adds a page or more
    // to the WAL) past the mark, then the checkpoint's flush. From then on it stays open.
    {
        std::lock_guard lock(flushes().mutex);
        flushes().count = 0;  // the flushes of setting up the file
    }
    constexpr int kPastTheMark = 1100;  // the store checkpoints at 1000 pages
    for (int i = 0; i < kPastTheMark; ++i) {
        const auto status = store.updatePhone("13800000002", "", 0, [](PhoneTxn& txn) {
            ++txn.phone.daySends;
            return true;
        });
        ASSERT_TRUE(status) << status.error();
    }
    {
        std::unique_lock lock(flushes().mutex);
        ASSERT_TRUE(flushes().changed.wait_for(lock, kBound, [] { return flushes().count > 0; }))
            << "no checkpoint was made";
    }
    constexpr int kCheckpointer = 1;
    ASSERT_EQ(descriptorsOn(file), 1 + kCheckpointer) << "the writer's and the checkpoint's";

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
    // Sixteen writers at once, and still one connection of theirs on the file: they took turns
    // on it.
    EXPECT_EQ(descriptorsOn(file) - kCheckpointer, 1);

    std::int64_t sends = -1;
    ASSERT_TRUE(store.updatePhone("13800000000", "", 0, [&](PhoneTxn& txn) {
        sends = txn.phone.daySends;
        return false;
    }));
    EXPECT_EQ(sends, kThreads * kWrites);

    // A read from another thread while a write is under way runs on a connection of its own,
    // without waiting for the write.
    ASSERT_TRUE(store.updatePhone("13800000001", "", 0, [&](PhoneTxn&) {
        std::thread reader([&] {
            const auto state = store.verifyState("13800000001", "13800000001");
            EXPECT_TRUE(state) << state.error();
        });
        reader.join();
        return true;
    }));
    EXPECT_EQ(descriptorsOn(file) - kCheckpointer, 2);
}

// daySends of `phone` as another connection sees it (only what is committed); -1 for no row.
std::int64_t committedSends(const std::filesystem::path& file, const std::string& phone) {
    sqlite3* db = nullptr;
    std::int64_t sends = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT day_sends FROM phones WHERE phone = ?1", -1, &stmt,
                               nullptr) == SQLITE_OK) {
            sqlite3_bind_text(stmt, 1, phone.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(stmt) == SQLITE_ROW) {
                sends = sqlite3_column_int64(stmt, 0);
            }
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close_v2(db);
    return sends;
}

TEST(SqliteWriterTest, WorkHandedToTheWriterIsAnsweredOnlyOnceCommitted) {
    test::TempDir dir;
    const auto file = dir / "z.db";
    auto opened = openStore("sqlite:" + file.string(), 4);
    ASSERT_TRUE(opened) << opened.error();
    Store& store = *opened.value();
    ASSERT_EQ(store.execution(), Store::Execution::Writer);

    // Many requests at once, from many threads, each a read and a write of its own phone (and
    // one shared phone), as a verification makes them: every one is finished as committed, and
    // when it is, another connection already sees its write.
    constexpr int kThreads = 8;
    constexpr int kEach = 50;
    std::mutex mutex;
    std::condition_variable allDone;
    int finished = 0;
    int notCommitted = 0;
    int notVisible = 0;
    int failedCalls = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string phone = "1390000" + std::to_string(t * kEach + i);
                auto ok = std::make_shared<bool>(true);
                store.runOnWriter(
                    [&store, phone, ok] {
                        *ok = store.verifyState(phone, phone) &&
                              store.updatePhone(phone, "", 0,
                                                [](PhoneTxn& txn) {
                                                    txn.phone.daySends = 7;
                                                    return true;
                                                }) &&
                              store.updatePhone("shared", "", 0, [](PhoneTxn& txn) {
                                  ++txn.phone.daySends;
                                  return true;
                              });
                    },
                    [&, phone, ok](bool committed) {
                        const bool visible = committedSends(file, phone) == 7;
                        std::lock_guard lock(mutex);
                        notCommitted += committed ? 0 : 1;
                        notVisible += visible ? 0 : 1;
                        failedCalls += *ok ? 0 : 1;
                        if (++finished == kThreads * kEach) {
                            allDone.notify_all();
                        }
                    });
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    {
        std::unique_lock lock(mutex);
        allDone.wait(lock, [&] { return finished == kThreads * kEach; });
    }
    EXPECT_EQ(notCommitted, 0);
    EXPECT_EQ(failedCalls, 0);
    EXPECT_EQ(notVisible, 0) << "a request was answered before its write was committed";
    EXPECT_EQ(committedSends(file, "shared"), kThreads * kEach);
}

TEST(SqliteWriterTest, WorkThatFailsRollsBackOnlyItself) {
    test::TempDir dir;
    const auto file = dir / "z.db";
    auto opened = openStore("sqlite:" + file.string(), 4);
    ASSERT_TRUE(opened) << opened.error();
    Store& store = *opened.value();

    std::mutex mutex;
    std::condition_variable allDone;
    std::vector<int> outcomes;  // 1 committed, 0 not
    const auto record = [&](bool committed) {
        std::lock_guard lock(mutex);
        outcomes.push_back(committed ? 1 : 0);
        allDone.notify_all();
    };
    const auto write = [&store](const std::string& phone) {
        (void)store.updatePhone(phone, "", 0, [](PhoneTxn& txn) {
            txn.phone.daySends = 7;
            return true;
        });
    };
    // The first holds the writer until the other two are queued, so that those two share one
    // batch; the second throws after its write.
    bool queued = false;
    std::condition_variable queuedChanged;
    store.runOnWriter(
        [&] {
            write("13900000001");
            std::unique_lock lock(mutex);
            queuedChanged.wait(lock, [&] { return queued; });
        },
        record);
    store.runOnWriter(
        [&] {
            write("13900000002");
            throw std::runtime_error("the request failed half-way");
        },
        record);
    store.runOnWriter([&] { write("13900000003"); }, record);
    {
        std::lock_guard lock(mutex);
        queued = true;
        queuedChanged.notify_all();
    }
    {
        std::unique_lock lock(mutex);
        allDone.wait(lock, [&] { return outcomes.size() == 3; });
    }
    EXPECT_EQ(outcomes, (std::vector<int>{1, 0, 1}));
    EXPECT_EQ(committedSends(file, "13900000001"), 7);
    EXPECT_EQ(committedSends(file, "13900000002"), -1) << "the failed work's write was kept";
    EXPECT_EQ(committedSends(file, "13900000003"), 7);
}

}  // namespace
}  // namespace zel::server
