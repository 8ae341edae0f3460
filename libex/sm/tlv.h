// The TLV objects of secure-messaging responses: one tag byte, one length byte (0 to 254), or
// 0xFF followed by a two-byte length, most significant first. Card answers are untrusted: every
// header and value is checked against the area before it is read.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kvx::sm {

struct TlvObject {
    size_t value_offset = 0;  // position of the value within the area
    size_t value_length = 0;
    size_t header_length = 0;  // 2, or 4 in the 0xFF form
};

// True when the area is a sequence of whole objects that ends exactly at its end.
bool TLV_Check(const uint8_t* tlv, size_t length);

// Finds the first object with the tag. Ends unfound at the first object that does not fit in
// the area, even when a later one would match.
bool TLV_Extract(const uint8_t* tlv, uint8_t tag, size_t length, TlvObject* found);

}  // namespace kvx::sm
