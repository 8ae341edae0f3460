// The response body of url_post: one buffer that grows by four times the incoming chunk, so
// that a large response costs few reallocations, up to a limit that a body may not pass.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "crypto/secret.h"

namespace kvx::curl {

class BodyBuffer {
public:
    static constexpr size_t initial_capacity = 4096;

    // Allocates the initial capacity; ok() tells whether that worked.
    explicit BodyBuffer(size_t limit = SIZE_MAX);
    bool ok() const { return data_ != nullptr; }

    // Appends the chunk, growing when it does not fit. False when the buffer cannot grow or
    // the body would pass the limit: then nothing is appended.
    bool append(const char* chunk, size_t size);
    // Whether an append failed because of the limit.
    bool over_limit() const { return over_limit_; }
    size_t limit() const { return limit_; }

    std::string_view bytes() const { return {data_.get(), length_}; }
    size_t capacity() const { return capacity_; }

private:
    MallocPtr<char> data_;
    size_t capacity_ = 0;
    size_t length_ = 0;
    size_t limit_;
    bool over_limit_ = false;
};

// The capacity after a chunk of size bytes arrives, 0 when it would overflow.
size_t grown_capacity(size_t capacity, size_t length, size_t size);

}  // namespace kvx::curl
