#include "libex/curl/body_buffer.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace kvx::curl {

size_t grown_capacity(size_t capacity, size_t length, size_t size) {
    if (size <= capacity - length) return capacity;
    if (size > (SIZE_MAX - capacity) / 4) return 0;
    return capacity + 4 * size;
}

BodyBuffer::BodyBuffer() : data_(new (std::nothrow) char[initial_capacity]) {
    if (data_) capacity_ = initial_capacity;
}

bool BodyBuffer::append(const char* chunk, size_t size) {
    if (!data_) return false;
    const size_t capacity = grown_capacity(capacity_, length_, size);
    if (capacity == 0) return false;
    if (capacity != capacity_) {
        std::unique_ptr<char[]> grown(new (std::nothrow) char[capacity]);
        if (!grown) return false;
        if (length_ > 0) std::memcpy(grown.get(), data_.get(), length_);
        data_ = std::move(grown);
        capacity_ = capacity;
    }
    if (size > 0) std::memcpy(data_.get() + length_, chunk, size);
    length_ += size;
    return true;
}

}  // namespace kvx::curl
