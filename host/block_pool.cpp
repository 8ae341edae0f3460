#include "host/block_pool.h"

#include <cstdlib>
#include <cstring>

#include "crypto/secret.h"

namespace kvx::host {

namespace {
// The slab's link sits in its first granule, so the blocks after it keep their alignment.
constexpr size_t slab_header = BlockPool::granule;
}  // namespace

BlockPool::~BlockPool() {
    empty_shelf();
    while (slabs_) {
        Slab* next = slabs_->next;
        wipe(slabs_, slab_size);
        release_(slabs_);
        slabs_ = next;
    }
}

void* BlockPool::take(size_t size) {
    const size_t c = size_class(size);
    if (FreeBlock* block = free_[c]) {
        free_[c] = block->next;
        return block;
    }
    const size_t rounded = (c + 1) * granule;
    if (static_cast<size_t>(end_ - cursor_) < rounded) {
        // The rest of the old slab (less than one block of this size) stays unused.
        auto* slab = static_cast<Slab*>(reallocate_(nullptr, slab_size));
        if (!slab) return nullptr;
        slab->next = slabs_;
        slabs_ = slab;
        cursor_ = reinterpret_cast<char*>(slab) + slab_header;
        end_ = reinterpret_cast<char*>(slab) + slab_size;
    }
    void* block = cursor_;
    cursor_ += rounded;
    return block;
}

void BlockPool::give(void* block, size_t size) {
    const size_t c = size_class(size);
    // The whole block: a resize within its class may have left bytes past the size it ends with.
    wipe(block, (c + 1) * granule);
    auto* freed = static_cast<FreeBlock*>(block);
    freed->next = free_[c];
    free_[c] = freed;
}

// The shelf follows the size of the latest large block made: blocks of an earlier size are
// unlikely to be asked for again soon.
void* BlockPool::take_large(size_t size) {
    if (size != shelf_size_) {
        empty_shelf();
        shelf_size_ = size;
        return reallocate_(nullptr, size);
    }
    if (shelf_ == nullptr) return reallocate_(nullptr, size);
    FreeBlock* block = shelf_;
    shelf_ = block->next;
    --shelved_;
    return block;
}

void BlockPool::give_large(void* block, size_t size) {
    if (block == nullptr) return;
    if (size != shelf_size_ || (shelved_ + 1) * size > shelf_bytes) {
        std::free(block);
        return;
    }
    auto* freed = static_cast<FreeBlock*>(block);
    freed->next = shelf_;
    shelf_ = freed;
    ++shelved_;
}

void BlockPool::empty_shelf() {
    while (shelf_) {
        FreeBlock* next = shelf_->next;
        std::free(shelf_);
        shelf_ = next;
    }
    shelved_ = 0;
}

void* BlockPool::resize(void* block, size_t old_size, size_t new_size) {
    const bool old_small = block && old_size <= largest;
    const bool new_small = new_size <= largest;
    if (new_size == 0) {
        if (old_small) {
            give(block, old_size);
        } else {
            give_large(block, old_size);
        }
        return nullptr;
    }
    if (!block) return new_small ? take(new_size) : take_large(new_size);
    if (!old_small && !new_small) return reallocate_(block, new_size);
    if (old_small && new_small && size_class(old_size) == size_class(new_size)) return block;
    void* moved = new_small ? take(new_size) : take_large(new_size);
    if (!moved) return nullptr;
    std::memcpy(moved, block, old_size < new_size ? old_size : new_size);
    if (old_small) {
        give(block, old_size);
    } else {
        give_large(block, old_size);
    }
    return moved;
}

}  // namespace kvx::host
