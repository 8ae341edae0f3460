// The response body of url_post: one buffer that grows by four times the incoming chunk, so
// that a large response costs few reallocations.
#pragma once
#include <cstddef>
#include <memory>
#include <string_view>

#include "crypto/secret.h"

namespace kvx::curl {

class BodyBuffer {
public:
    static constexpr size_t initial_capacity = 4096;

    // Allocates the initial capacity; ok() tells whether that worked.
    BodyBuffer();
    bool ok() const { return data_ != nullptr; }

    // Appends the chunk, growing when it does not fit. False when the buffer cannot grow:
    // then nothing is appended.
    bool append(const char* chunk, size_t size);

    std::string_view bytes() const { return {data_.get(), length_}; }
    size_t capacity() const { return capacity_; }

private:
    MallocPtr<char> data_;
    size_t capacity_ = 0;
    size_t length_ = 0;
};

// The capacity after a chunk of size bytes arrives, 0 when it would overflow.
size_t grown_capacity(size_t capacity, size_t length, size_t size);

}  // namespace kvx::curl
