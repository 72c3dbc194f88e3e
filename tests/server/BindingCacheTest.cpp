// The bindings a PostgreSQL process keeps in memory: one entry a key, replaced by what is newer,
// never more than the bound however many keys come, and safe to use from many threads at once.
#include "server/store/BindingCache.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <thread>
#include <vector>

namespace zel::server {
namespace {

// GCC says so with __SANITIZE_*__, clang with __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZEL_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
// The test for the sanitizers is nested because a preprocessor without __has_feature can't parse a
// call of it, not even behind a `defined` on the same line.
#define ZEL_SANITIZED_ALLOCATOR 1
#endif
#endif
#ifdef ZEL_SANITIZED_ALLOCATOR
// A constant instead of an #ifdef around the test, so the test's body is compiled in every build
// and skipped only when run.
constexpr bool kSanitizedAllocator = true;
#else
constexpr bool kSanitizedAllocator = false;
#endif

// A sealed secret's length ("gcm1:" and the Base64 of 34 bytes).
const std::string kSealed = "gcm1:" + std::string(48, 'A');

// put replaces what its key holds, while putIfAbsent gives way to it. Entries are found by key
// alone: the second put brings another spelling of the phone and still leaves one entry.
TEST(BindingCacheTest, AKeyHoldsTheLatestBindingOrNone) {
    BindingCache cache(100);
    EXPECT_FALSE(cache.find("8613812345678"));
    cache.put("8613812345678", "13812345678", kSealed);
    cache.putIfAbsent("8613812345678", "0086 138 1234 5678", "other");
    auto found = cache.find("8613812345678");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->phone, "13812345678") << "the start's load never undoes a newer entry";
    EXPECT_EQ(found->key, "8613812345678");
    EXPECT_EQ(found->secret, kSealed);
    cache.put("8613812345678", "0086 138 1234 5678", "rebound");
    found = cache.find("8613812345678");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->phone, "0086 138 1234 5678");
    EXPECT_EQ(found->secret, "rebound");
    EXPECT_EQ(cache.size(), 1u);
    cache.erase("8613812345678");
    EXPECT_FALSE(cache.find("8613812345678"));
    cache.put("", "13812345678", kSealed);
    EXPECT_EQ(cache.size(), 0u) << "an empty key is never a binding's";
}

// Puts 5000 different keys into caches of several bounds and checks the size after every put, so
// that even a brief overshoot fails.
TEST(BindingCacheTest, NeverHoldsMoreThanItsBound) {
    struct Row {
        const char* name;
        std::size_t capacity;
    };
    for (const Row& row :
         {Row{"none", 0}, Row{"one", 1}, Row{"fewer than the shards", 5}, Row{"many", 1000}}) {
        BindingCache cache(row.capacity);
        for (int n = 0; n < 5000; ++n) {
            const std::string key = std::to_string(8619000000000 + n);
            cache.put(key, key.substr(2), kSealed);
            ASSERT_LE(cache.size(), row.capacity) << row.name << " after " << n;
        }
        // Integer division makes this 0 for the bounds 0 and 1, 2 for 5 and 500 for 1000. For the
        // smallest caches the real check is the one below: the newest key must be present wherever
        // there is room for one.
        EXPECT_GE(cache.size(), row.capacity / 2) << row.name << ": replaced, not refused";
        const std::string last = std::to_string(8619000000000 + 4999);
        EXPECT_EQ(cache.find(last).has_value(), row.capacity > 0) << row.name;
        cache.clear();
        EXPECT_EQ(cache.size(), 0u);
        EXPECT_FALSE(cache.find(last));
    }
}

// What bytes() says the entries take is what the allocator handed out for them (the figure the
// documentation gives for a million bindings comes from here and from the service's own size).
TEST(BindingCacheTest, MemoryIsWhatTheAllocatorGaveOut) {
    if (kSanitizedAllocator) {
        GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
    }
    constexpr int kEntries = 100000;
    // Counts the whole process, so nothing else should allocate between two readings. It is a
    // double because the difference may be negative, which would wrap around in an unsigned type.
    const auto inUse = [] { return static_cast<double>(mallinfo2().uordblks); };
    const double before = inUse();
    {
        // Built after the first reading, so its own tables count as growth too; the end of the
        // block destroys it before the last reading.
        BindingCache cache(kEntries);
        for (int n = 0; n < kEntries; ++n) {
            const std::string key = std::to_string(8619000000000 + n);
            cache.put(key, key.substr(2), kSealed);
        }
        const double grown = inUse() - before;
        const double counted = static_cast<double>(cache.bytes());
        EXPECT_NEAR(counted, grown, grown * 0.05) << "bytes() against the allocator's count";
        EXPECT_LT(counted / kEntries, 136.0) << "a binding with a sealed secret";
    }
    EXPECT_LT(inUse() - before, 64.0 * 1024) << "all given back";
}

// The 1000 keys are nearly twice the bound, so entries are pushed out while other threads read
// them.
TEST(BindingCacheTest, ManyThreadsReadAndWriteAtOnce) {
    BindingCache cache(512);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&cache, t] {
            for (int n = 0; n < 5000; ++n) {
                // As 1000 is a multiple of 4, each of the four operations of a thread stays on
                // keys of one remainder by 4. Thread 0 puts keys ending in 000 or 028 but looks up
                // 021 or 049, so whatever a thread finds was written by another one.
                const std::string key = std::to_string(8619000000000 + (n * 7 + t) % 1000);
                switch (n % 4) {
                    case 0:
                        cache.put(key, key.substr(2), kSealed);
                        break;
                    case 1:
                        cache.putIfAbsent(key, key.substr(2), kSealed);
                        break;
                    case 2:
                        cache.erase(key);
                        break;
                    default:
                        // A miss is legal, as the key may have been erased or pushed out. On a
                        // hit, phone and secret depend on the key alone, so a mismatch means a
                        // mixed or half-written entry, whichever thread wrote it.
                        if (const auto found = cache.find(key)) {
                            EXPECT_EQ(found->phone, key.substr(2));
                            EXPECT_EQ(found->secret, kSealed);
                        }
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_LE(cache.size(), 512u);
}

}  // namespace
}  // namespace zel::server
