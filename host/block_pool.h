// The interpreter's small blocks, carved from larger slabs. The interpreter names the size of
// every block it resizes or frees, so a block needs no header, and one free list per size
// makes allocating and releasing a few instructions: a start of kvx makes a few thousand small
// blocks (the libraries' names and table nodes), and malloc's own bookkeeping was a fifth of
// its instructions.
//
// A block is zeroed when it comes back and every slab when the pool ends, so that what the
// script held (a PIN, a key it was handed) does not outlive its string in memory that stays
// with the process.
//
// Larger blocks are malloc's, but the last ones freed of one size wait on a shelf for the next
// block of that size: a bulk download makes and drops thousands of strings of one size, and
// given straight back, malloc returned their memory to the system after each collection and
// faulted it in again page by page, which cost more than the copy into them.
#pragma once
#include <cstddef>
#include <cstdlib>

namespace kvx::host {

class BlockPool {
public:
    static constexpr size_t granule = 16;
    static constexpr size_t largest = 256;  // larger blocks are malloc's, through the shelf
    static constexpr size_t slab_size = 32 * 1024;
    static constexpr size_t shelf_bytes = 4 * 1024 * 1024;

    // Every block of its own and every slab comes from reallocate (realloc, or a stand-in);
    // slabs go back through release.
    using Reallocate = void* (*)(void*, size_t);
    using Release = void (*)(void*);
    explicit BlockPool(Reallocate reallocate, Release release = std::free)
        : reallocate_(reallocate), release_(release) {}
    ~BlockPool();
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;

    // The lua_Alloc contract: new_size 0 frees (block may be null), a null block is new,
    // old_size is the size the block was asked with. Null when memory is exhausted (the
    // block is then left as it was).
    void* resize(void* block, size_t old_size, size_t new_size);

private:
    struct FreeBlock {
        FreeBlock* next;
    };
    struct Slab {
        Slab* next;
    };
    static size_t size_class(size_t size) { return (size - 1) / granule; }
    void* take(size_t size);
    void give(void* block, size_t size);
    void* take_large(size_t size);
    void give_large(void* block, size_t size);
    void empty_shelf();

    Reallocate reallocate_;
    Release release_;
    FreeBlock* free_[largest / granule] = {};
    char* cursor_ = nullptr;  // the unused rest of the newest slab
    char* end_ = nullptr;
    Slab* slabs_ = nullptr;
    FreeBlock* shelf_ = nullptr;
    size_t shelf_size_ = 0;  // the size of every block on the shelf
    size_t shelved_ = 0;
};

}  // namespace kvx::host
