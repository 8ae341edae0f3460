// Zeroing of working memory that held message or key words, for the hash functions' hot
// paths, where a library call per block would cost more than the stores themselves.
#pragma once
#include <cstddef>
#include <cstring>

// The empty statement that claims to read the memory keeps the compiler from dropping the
// stores as dead when the memory goes out of scope right after.
inline void wipe_words(void* memory, size_t size) {
    std::memset(memory, 0, size);
    __asm__ __volatile__("" : : "r"(memory) : "memory");
}
