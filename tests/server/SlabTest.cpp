#include "server/http/Slab.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <set>
#include <vector>

namespace zel::server {
namespace {

// The slab hands out distinct aligned slots across chunks and unmaps every chunk but one once
// all of its slots are back: what lets the memory of closed connections leave the process.
TEST(SlabTest, ChunksGoBackWhenTheirSlotsDo) {
    Slab slab;
    constexpr std::size_t kSize = 200;
    std::vector<void*> slots;
    std::set<std::uintptr_t> seen;
    for (int i = 0; i < 2000; ++i) {  // about seven chunks of 64 KB
        void* p = slab.take(kSize);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0U);
        EXPECT_TRUE(seen.insert(reinterpret_cast<std::uintptr_t>(p)).second) << "a slot twice";
        std::memset(p, 0xA5, kSize);  // the whole slot is writable and overlaps no other
        slots.push_back(p);
    }
    EXPECT_GE(slab.chunks(), 2000 * kSize / Slab::kChunkBytes + 1);
    for (std::size_t i = 0; i < slots.size(); i += 2) {  // every other one: no chunk empties
        EXPECT_TRUE(slab.give(slots[i], kSize));
    }
    const std::size_t half = slab.chunks();
    EXPECT_GE(half, 6U);
    for (std::size_t i = 0; i < slots.size(); i += 2) {  // the freed slots are reused first
        slots[i] = slab.take(kSize);
        ASSERT_NE(slots[i], nullptr);
    }
    EXPECT_EQ(slab.chunks(), half);
    for (void* p : slots) {
        EXPECT_TRUE(slab.give(p, kSize));
    }
    EXPECT_EQ(slab.chunks(), 1U);
}

TEST(SlabTest, OtherSizesAndForeignPointersGoToTheHeap) {
    Slab slab;
    void* p = slab.take(64);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(slab.take(65), nullptr);  // the first size fixes the slot
    // A slot's worth of someone else's memory (an int would do, but GCC then sees a 64-byte
    // slot written over 4 bytes on a path it cannot rule out).
    alignas(std::max_align_t) unsigned char foreign[64] = {};
    EXPECT_FALSE(slab.give(foreign, 64));
    EXPECT_FALSE(slab.give(p, 65));
    EXPECT_TRUE(slab.give(p, 64));
    Slab big;
    EXPECT_EQ(big.take(Slab::kChunkBytes), nullptr);
}

TEST(SlabTest, AContainerAndASharedPointerLiveInIt) {
    Slab nodes;
    Slab blocks;
    {
        std::list<int, SlabAllocator<int>> list{SlabAllocator<int>(nodes)};
        for (int i = 0; i < 5000; ++i) {
            list.push_back(i);
        }
        auto shared = std::allocate_shared<std::vector<int>>(
            SlabAllocator<std::vector<int>>(blocks), std::vector<int>{1, 2, 3});
        EXPECT_EQ(shared->size(), 3U);
        EXPECT_GT(nodes.chunks(), 1U);
        EXPECT_EQ(blocks.chunks(), 1U);
        list.clear();
        EXPECT_EQ(nodes.chunks(), 1U);
    }
}

}  // namespace
}  // namespace zel::server
