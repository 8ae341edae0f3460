#include "libex/curl/body_buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kvx::curl {

size_t grown_capacity(size_t capacity, size_t length, size_t size) {
    if (size <= capacity - length) return capacity;
    if (size > (SIZE_MAX - capacity) / 4) return 0;
    return capacity + 4 * size;
}

BodyBuffer::BodyBuffer(size_t limit) : data_(static_cast<char*>(std::malloc(initial_capacity))), limit_(limit) {
    if (data_) capacity_ = initial_capacity;
}

bool BodyBuffer::append(const char* chunk, size_t size) {
    if (!data_) return false;
    if (size > limit_ - length_) {  // length_ never passes the limit
        over_limit_ = true;
        return false;
    }
    // Never more room than the limit lets a body use.
    size_t capacity = grown_capacity(capacity_, length_, size);
    if (capacity == 0) return false;
    if (capacity > capacity_) capacity = std::max(std::min(capacity, limit_), length_ + size);
    if (capacity != capacity_) {
        // realloc rather than a new block and a copy: the growth step is linear in the chunk,
        // so copying would make a large body cost time quadratic in its size, where realloc
        // moves large blocks by remapping their pages.
        void* grown = std::realloc(data_.get(), capacity);
        if (!grown) return false;
        data_.release();
        data_.reset(static_cast<char*>(grown));
        capacity_ = capacity;
    }
    if (size > 0) std::memcpy(data_.get() + length_, chunk, size);
    length_ += size;
    return true;
}

}  // namespace kvx::curl
