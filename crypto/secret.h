// Memory that held keys, PINs or clear text: the one wipe and the one secret buffer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kvx {

// Zeroes memory. The empty statement that claims to read it keeps the compiler from dropping
// the stores as dead when the memory goes out of scope right after; being inline, it also
// serves the hash functions' hot paths, where a library call per block would cost more than
// the stores themselves.
inline void wipe(void* memory, size_t size) {
    if (size == 0) return;
    std::memset(memory, 0, size);
    __asm__ __volatile__("" : : "r"(memory) : "memory");
}

// Frees a buffer that a C-style operation returned (malloc'd, not secret).
struct FreeDeleter {
    void operator()(void* block) const { std::free(block); }
};
template <typename T> using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// A malloc'd buffer that is wiped before it is freed. It can adopt a buffer a C-style
// operation returned and hand its block over to code that frees it with free().
class SecretBuffer {
public:
    SecretBuffer() = default;
    // size bytes, zeroed; empty (data() null) when the allocation fails. A size of 0 still
    // gets a real block, so that a null data() always means failure.
    explicit SecretBuffer(size_t size) : data_(static_cast<uint8_t*>(std::calloc(size ? size : 1, 1))) {
        if (data_ != nullptr) size_ = capacity_ = size;
    }
    // Takes over block (from malloc) of capacity bytes; all of them are wiped on release.
    static SecretBuffer adopt(uint8_t* block, size_t capacity) {
        SecretBuffer buffer;
        buffer.data_ = block;
        buffer.size_ = buffer.capacity_ = block != nullptr ? capacity : 0;
        return buffer;
    }
    SecretBuffer(SecretBuffer&& other) noexcept : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
        other.data_ = nullptr;
        other.size_ = other.capacity_ = 0;
    }
    SecretBuffer& operator=(SecretBuffer&& other) noexcept {
        if (this != &other) {
            reset();
            data_ = other.data_;
            size_ = other.size_;
            capacity_ = other.capacity_;
            other.data_ = nullptr;
            other.size_ = other.capacity_ = 0;
        }
        return *this;
    }
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    ~SecretBuffer() { reset(); }

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    explicit operator bool() const { return data_ != nullptr; }

    // The bytes that count (at most the capacity); the wipe still covers the whole block.
    void set_size(size_t size) { size_ = size < capacity_ ? size : capacity_; }
    // Hands the block to the caller, who frees (and wipes) it.
    uint8_t* release() {
        uint8_t* block = data_;
        data_ = nullptr;
        size_ = capacity_ = 0;
        return block;
    }
    void reset() {
        if (data_ != nullptr) {
            wipe(data_, capacity_);
            std::free(data_);
        }
        data_ = nullptr;
        size_ = capacity_ = 0;
    }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace kvx
