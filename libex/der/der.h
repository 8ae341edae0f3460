// Tag-length-value objects in the definite-length form of X.690: single-byte tags and lengths
// of up to four length bytes. The walk splits a byte string into its top-level objects.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvx::der {

struct Object {
    unsigned tag;   // the whole identifier byte
    size_t offset;  // where the content starts in the walked data
    size_t size;    // content bytes
};

enum class Error { none, high_tag, truncated, indefinite_length, long_length };

struct Walk {
    std::vector<Object> objects;  // the objects read before any error
    Error error = Error::none;
    size_t error_offset = 0;  // the offset the error message names
};

// Reads objects one at a time, without allocating: until the end of the data, a run of 0x00
// or 0xFF padding, or an error.
class Reader {
public:
    explicit Reader(std::string_view data) : data_(data) {}
    // False at the end, at padding or at an error (error() tells which).
    bool next(Object* object);
    Error error() const { return error_; }
    size_t error_offset() const { return error_offset_; }

private:
    bool stop(Error error, size_t offset = 0);

    std::string_view data_;
    size_t pos_ = 0;
    Error error_ = Error::none;
    size_t error_offset_ = 0;
};

// Every object a Reader reads, and how it stopped.
Walk walk(std::string_view data);

// The script error text of a walk that stopped at an error.
std::string error_message(const Walk& walk);

// The identifier and length bytes of an object with content_size bytes of content, in the
// shortest form. False when the tag is a high tag number form or the size needs more than
// four length bytes.
bool encode_header(unsigned tag, uint64_t content_size, std::string* header);

}  // namespace kvx::der
