#include "host/block_pool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

using namespace kvx;
using kvx::host::BlockPool;

namespace {

long refuse_after = -1;  // new blocks still granted; -1: no limit
void* counted_realloc(void* block, size_t size) {
    if (block == nullptr) {
        if (refuse_after == 0) return nullptr;
        if (refuse_after > 0) --refuse_after;
    }
    return std::realloc(block, size);
}

void fill(void* block, size_t size, unsigned char seed) {
    auto* p = static_cast<unsigned char*>(block);
    for (size_t i = 0; i < size; ++i) p[i] = static_cast<unsigned char>(seed + i);
}

bool holds(const void* block, size_t size, unsigned char seed) {
    const auto* p = static_cast<const unsigned char*>(block);
    for (size_t i = 0; i < size; ++i)
        if (p[i] != static_cast<unsigned char>(seed + i)) return false;
    return true;
}

}  // namespace

TEST(BlockPool, ResizeKeepsTheContentsAcrossEverySizeBoundary) {
    refuse_after = -1;
    BlockPool pool(counted_realloc);
    // Within a class, to a larger and smaller class, to and from malloc's blocks.
    const std::vector<std::pair<size_t, size_t>> cases = {
        {1, 16}, {16, 17}, {40, 24}, {100, 256}, {256, 257}, {257, 256}, {24, 4000}, {4000, 9000}, {9000, 8},
    };
    for (const auto& [from, to] : cases) {
        void* block = pool.resize(nullptr, 0, from);
        ASSERT_NE(block, nullptr);
        fill(block, from, static_cast<unsigned char>(from));
        void* resized = pool.resize(block, from, to);
        ASSERT_NE(resized, nullptr) << from << " -> " << to;
        EXPECT_TRUE(holds(resized, from < to ? from : to, static_cast<unsigned char>(from))) << from << " -> " << to;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(resized) % 16, 0u);
        EXPECT_EQ(pool.resize(resized, to, 0), nullptr);
    }
    EXPECT_EQ(pool.resize(nullptr, 0, 0), nullptr);
}

TEST(BlockPool, LiveBlocksNeverOverlapAndFreedOnesAreReused) {
    refuse_after = -1;
    BlockPool pool(counted_realloc);
    std::vector<std::pair<void*, size_t>> live;
    for (size_t i = 0; i < 5000; ++i) {  // several slabs, every class
        const size_t size = 1 + (i * 37) % 256;
        void* block = pool.resize(nullptr, 0, size);
        ASSERT_NE(block, nullptr);
        fill(block, size, static_cast<unsigned char>(i));
        live.emplace_back(block, size);
    }
    for (size_t i = 0; i < live.size(); ++i)
        ASSERT_TRUE(holds(live[i].first, live[i].second, static_cast<unsigned char>(i))) << i;
    void* freed = live[7].first;
    pool.resize(freed, live[7].second, 0);
    EXPECT_EQ(pool.resize(nullptr, 0, live[7].second), freed);
    for (size_t i = 0; i < live.size(); ++i) pool.resize(live[i].first, live[i].second, 0);
}

TEST(BlockPool, ExhaustedMemoryLeavesTheBlockAsItWas) {
    refuse_after = -1;
    BlockPool pool(counted_realloc);
    void* small = pool.resize(nullptr, 0, 40);
    fill(small, 40, 3);
    // The slab has room: growing within it needs nothing new.
    refuse_after = 0;
    void* grown = pool.resize(small, 40, 200);
    ASSERT_NE(grown, nullptr);
    EXPECT_TRUE(holds(grown, 40, 3));
    EXPECT_EQ(pool.resize(grown, 200, 1000), nullptr);  // a block of its own is refused
    EXPECT_TRUE(holds(grown, 40, 3));
    // A full slab cannot be replaced either.
    void* last = nullptr;
    for (int i = 0; i < 1000 && (last = pool.resize(nullptr, 0, 256)) != nullptr; ++i) {
    }
    EXPECT_EQ(last, nullptr);
    refuse_after = -1;
    EXPECT_EQ(pool.resize(grown, 200, 0), nullptr);
}

// A bulk download frees and makes thousands of large blocks of one size: the freed ones are
// handed out again, newest first, without asking malloc; the shelf is bounded and follows the
// size last asked for.
TEST(BlockPool, FreedLargeBlocksOfOneSizeAreTakenAgainWithoutMalloc) {
    refuse_after = -1;
    BlockPool pool(counted_realloc);
    constexpr size_t chunk = 16384 + 25;
    std::vector<void*> made;
    for (int i = 0; i < 3; ++i) made.push_back(pool.resize(nullptr, 0, chunk));
    for (void* block : made) pool.resize(block, chunk, 0);
    refuse_after = 0;  // from here on malloc refuses every new block
    EXPECT_EQ(pool.resize(nullptr, 0, chunk), made[2]);
    EXPECT_EQ(pool.resize(nullptr, 0, chunk), made[1]);
    void* last = pool.resize(nullptr, 0, chunk);
    EXPECT_EQ(last, made[0]);
    fill(last, chunk, 9);
    EXPECT_EQ(pool.resize(nullptr, 0, chunk), nullptr);  // the shelf is empty
    for (int i = 0; i < 3; ++i) pool.resize(made[i], chunk, 0);

    // Another size is malloc's, and makes the shelf let the old size go.
    EXPECT_EQ(pool.resize(nullptr, 0, 20000), nullptr);
    refuse_after = -1;
    void* other = pool.resize(nullptr, 0, 20000);
    ASSERT_NE(other, nullptr);
    refuse_after = 0;
    EXPECT_EQ(pool.resize(nullptr, 0, chunk), nullptr);
    refuse_after = -1;
    pool.resize(other, 20000, 0);

    // No more than shelf_bytes wait on the shelf.
    constexpr size_t big = 1024 * 1024;
    constexpr size_t kept = BlockPool::shelf_bytes / big;
    std::vector<void*> bigs;
    for (size_t i = 0; i < kept + 2; ++i) bigs.push_back(pool.resize(nullptr, 0, big));
    for (void* block : bigs) pool.resize(block, big, 0);
    refuse_after = 0;
    std::vector<void*> again;
    for (void* block; (block = pool.resize(nullptr, 0, big)) != nullptr;) again.push_back(block);
    EXPECT_EQ(again.size(), kept);
    refuse_after = -1;
    for (void* block : again) pool.resize(block, big, 0);
}

namespace {

constexpr char kPin[] = "PIN-731946";

bool contains(const void* memory, size_t size, const char* text) {
    const std::string_view haystack(static_cast<const char*>(memory), size);
    return haystack.find(text) != std::string_view::npos;
}

std::vector<void*> released_slabs_holding_pin;
size_t released_slabs = 0;
void checking_release(void* slab) {
    ++released_slabs;
    if (contains(slab, BlockPool::slab_size, kPin)) released_slabs_holding_pin.push_back(slab);
    std::free(slab);
}

}  // namespace

// A freed block stays in its slab, readable by anything that reads the process's memory: it
// must not keep what it held. Nor may a slab when the pool ends, whatever was still live.
TEST(BlockPool, FreedBlocksAndReleasedSlabsHoldNoPin) {
    refuse_after = -1;
    released_slabs_holding_pin.clear();
    released_slabs = 0;
    {
        BlockPool pool(counted_realloc, checking_release);
        const size_t pin_size = sizeof kPin - 1;
        // Freed at its own size, after shrinking in its class, and after moving to another.
        const struct {
            size_t size, resized;
        } cases[] = {{pin_size, pin_size}, {32, 17}, {48, 64}, {200, 256}, {24, 100}, {16, 300}};
        for (const auto& c : cases) {
            auto* block = static_cast<char*>(pool.resize(nullptr, 0, c.size));
            ASSERT_NE(block, nullptr);
            std::memset(block, 'x', c.size);
            std::memcpy(block + c.size - pin_size, kPin, pin_size);
            auto* resized = static_cast<char*>(pool.resize(block, c.size, c.resized));
            ASSERT_NE(resized, nullptr);
            if (resized != block) {
                EXPECT_FALSE(contains(block, c.size, kPin)) << c.size << " -> " << c.resized << ": the old block";
            }
            const size_t kept = c.size < c.resized ? c.size : c.resized;
            pool.resize(resized, c.resized, 0);
            if (c.resized <= BlockPool::largest) {
                EXPECT_FALSE(contains(resized, kept, kPin)) << c.size << " -> " << c.resized;
            }
        }
        // Still live when the pool ends.
        void* live = pool.resize(nullptr, 0, 64);
        std::memcpy(live, kPin, sizeof kPin);
    }
    EXPECT_GT(released_slabs, 0u);
    EXPECT_TRUE(released_slabs_holding_pin.empty());
}
