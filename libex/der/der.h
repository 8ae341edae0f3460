// Tag-length-value objects in the definite-length form of X.690: identifiers of one to three
// bytes (the high tag number form included) and lengths of up to four length bytes. The walk
// splits a byte string into its top-level objects.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvx::der {

struct Object {
    uint32_t tag;   // the identifier bytes as one big-endian number (0x30, 0x9F7F)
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

enum class TagCheck { valid, high_tag, bad };

// Whether a number is the identifier of one to three bytes read as a big-endian number. A
// single byte that opens the high tag number form is high_tag; any other number that is no
// whole identifier is bad.
TagCheck check_tag(uint64_t tag);

// The bytes of a tag's identifier (1 to 3).
size_t identifier_size(uint32_t tag);

// The identifier and length bytes of an object with content_size bytes of content, in the
// shortest form. False when the tag is no valid identifier or the size needs more than four
// length bytes.
bool encode_header(uint64_t tag, uint64_t content_size, std::string* header);

}  // namespace kvx::der
