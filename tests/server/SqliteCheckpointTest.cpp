// The SQLite backend's checkpoints run off the writer's path: while every disk flush of the
// process is held at a gate (a disk that has stopped answering), writes go on being committed,
// and the checkpoint that asked for a flush waits on its own thread. The flushes are interposed
// in this executable: its own fsync and fdatasync take the place of the C library's for SQLite
// and pass through to the real ones while the gate is open.
#include <dlfcn.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "server/store/Store.h"
#include "tests/support/TempDir.h"

namespace {

struct SyncGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
    int waiting = 0;  // flushes held at the gate now
};

SyncGate& gate() {
    static SyncGate* g = new SyncGate;  // never destroyed: flushes come until the process ends
    return *g;
}

void holdAtGate() {
    SyncGate& g = gate();
    std::unique_lock lock(g.mutex);
    if (g.closed) {
        ++g.waiting;
        g.changed.notify_all();
        g.changed.wait(lock, [&] { return !g.closed; });
        --g.waiting;
    }
}

template <typename F>
F realCall(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int fsync(int fd) {
    static auto real = realCall<int (*)(int)>("fsync");
    holdAtGate();
    return real(fd);
}

int fdatasync(int fd) {
    static auto real = realCall<int (*)(int)>("fdatasync");
    holdAtGate();
    return real(fd);
}

}  // extern "C"

namespace zel::server {
namespace {

constexpr auto kBound = std::chrono::seconds(60);  // a guard against a hang, not a wait for time

std::int64_t rowsIn(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    std::int64_t rows = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM phones", -1, &stmt, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            rows = sqlite3_column_int64(stmt, 0);
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close_v2(db);
    return rows;
}

// One commit of a phone row of its own (the `n`th), a few pages of the WAL.
Status writePhone(Store& store, int n) {
    return store.updatePhone("1390" + std::to_string(1000000 + n), "", 0, [](PhoneTxn& txn) {
        txn.phone.daySends = 1;
        return true;
    });
}

TEST(SqliteCheckpointTest, WritesGoOnWhileACheckpointWaitsForTheDisk) {
    test::TempDir dir;
    const auto file = dir / "z.db";
    auto opened = openStore("sqlite:" + file.string(), 2);
    ASSERT_TRUE(opened) << opened.error();
    Store& store = *opened.value();
    {
        std::lock_guard lock(gate().mutex);
        gate().closed = true;
    }
    // Enough commits to pass the WAL's checkpoint mark several times over (each one rewrites a
    // few pages); made on a thread, so that a writer stuck in a flush fails the test instead of
    // hanging it.
    constexpr int kWrites = 2000;
    std::mutex mutex;
    std::condition_variable doneChanged;
    bool done = false;
    int failures = 0;
    std::thread writes([&] {
        for (int i = 0; i < kWrites; ++i) {
            failures += writePhone(store, i) ? 0 : 1;
        }
        std::lock_guard lock(mutex);
        done = true;
        doneChanged.notify_all();
    });
    bool finished = false;
    {
        std::unique_lock lock(mutex);
        finished = doneChanged.wait_for(lock, kBound, [&] { return done; });
    }
    bool checkpointWaits = false;
    {
        std::unique_lock lock(gate().mutex);
        checkpointWaits = gate().changed.wait_for(lock, kBound, [] { return gate().waiting > 0; });
        gate().closed = false;
        gate().changed.notify_all();
    }
    writes.join();
    EXPECT_TRUE(finished) << "the writes stopped while the disk held a flush";
    EXPECT_TRUE(checkpointWaits) << "no checkpoint was asked for";
    EXPECT_EQ(failures, 0);
    opened.value().reset();
    EXPECT_EQ(rowsIn(file), kWrites);
}

// Readers that take turns so that one of them always holds a snapshot (as a steady stream of
// verifications does) never let SQLite start its WAL again on its own; the checkpoint restarts it
// once it is long, so the file stays near that length however long the writes go on.
TEST(SqliteCheckpointTest, TheWalStartsAgainUnderReadsThatNeverPause) {
    test::TempDir dir;
    const auto file = dir / "z.db";
    constexpr int kRestartPages = 1000;  // as the checkpoints' own mark
    auto opened =
        openStore("sqlite:" + file.string(), 2, false, 0,
                  StoreTuning{.sqliteCacheMb = 16, .sqliteWalRestartPages = kRestartPages});
    ASSERT_TRUE(opened) << opened.error();
    Store& store = *opened.value();

    // Two readers hand a baton back and forth: each begins a read, waits until the other has
    // begun one after it, then ends its own.
    std::mutex mutex;
    std::condition_variable turned;
    int turn = 0;  // the reader that begins next
    bool stop = false;
    int reads = 0;
    auto reader = [&](int me) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt* count = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM phones", -1, &count, nullptr),
                  SQLITE_OK);
        std::unique_lock lock(mutex);
        while (!stop) {
            turned.wait(lock, [&] { return stop || turn == me; });
            if (stop) {
                break;
            }
            lock.unlock();
            sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
            sqlite3_step(count);  // the read snapshot is taken here and held until COMMIT
            lock.lock();
            ++reads;
            turn = 1 - me;
            turned.notify_all();
            turned.wait(lock, [&] { return stop || turn == me; });  // the other has begun
            lock.unlock();
            sqlite3_reset(count);
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            lock.lock();
        }
        lock.unlock();
        sqlite3_finalize(count);
        sqlite3_close_v2(db);
    };
    std::thread first(reader, 0);
    std::thread second(reader, 1);

    constexpr int kWrites = 4000;
    int failures = 0;
    std::uintmax_t longest = 0;
    for (int i = 0; i < kWrites; ++i) {
        failures += writePhone(store, i) ? 0 : 1;
        std::error_code error;
        longest = std::max(longest, std::filesystem::file_size(file.string() + "-wal", error));
    }
    {
        std::lock_guard lock(mutex);
        stop = true;
        turned.notify_all();
    }
    first.join();
    second.join();
    EXPECT_EQ(failures, 0);
    EXPECT_GT(reads, 2) << "the readers never took turns";
    // Each write adds a few pages: without the restarts the WAL reaches 10,000 of them.
    EXPECT_LT(longest, std::uintmax_t{3} * kRestartPages * 4096)
        << "the WAL grew to " << longest << " bytes";
    opened.value().reset();
    EXPECT_EQ(rowsIn(file), kWrites);
}

}  // namespace
}  // namespace zel::server
