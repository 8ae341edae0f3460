#include "libex/sm/tlv.h"

#include "log/sm_log.h"

namespace kvx::sm {

namespace {

enum class Header { Whole, Truncated, Overlong };

// Reads the header of the object at position. A header cut by the end of the area is
// Truncated; a value that runs past the end is Overlong.
Header read_header(const uint8_t* tlv, size_t length, size_t position, TlvObject* object) {
    if (position + 1 >= length) return Header::Truncated;
    size_t value_length = tlv[position + 1];
    size_t header_length = 2;
    if (value_length == 0xFF) {
        if (position + 3 >= length) return Header::Truncated;
        value_length = (size_t{tlv[position + 2]} << 8) | tlv[position + 3];
        header_length = 4;
    }
    object->header_length = header_length;
    object->value_offset = position + header_length;
    object->value_length = value_length;
    return object->value_offset + value_length > length ? Header::Overlong : Header::Whole;
}

}  // namespace

bool TLV_Check(const uint8_t* tlv, size_t length) {
    size_t position = 0;
    while (position < length) {
        TlvObject object;
        if (read_header(tlv, length, position, &object) != Header::Whole) {
            sm_log_printf("TLV_Check(): invalid structure\n");
            return false;
        }
        position = object.value_offset + object.value_length;
    }
    return true;
}

bool TLV_Extract(const uint8_t* tlv, uint8_t tag, size_t length, TlvObject* found) {
    size_t position = 0;
    while (position < length) {
        TlvObject object;
        const Header header = read_header(tlv, length, position, &object);
        const uint8_t object_tag = tlv[position];
        if (position + 1 < length) {
            sm_log_printf("TLV_Extract(): j: %d, cbTlv:%d, tag:%x, tagLen:%d\n", static_cast<int>(position),
                          static_cast<int>(length), static_cast<unsigned>(object_tag),
                          static_cast<int>(tlv[position + 1]));
        }
        if (header != Header::Truncated && object.header_length == 4) {
            sm_log_printf("TLV_Extract(): EXTENDED LEN: j: %d, cbTlv:%d, tag:%x, tagLen:%d\n",
                          static_cast<int>(position + 2), static_cast<int>(length), static_cast<unsigned>(object_tag),
                          static_cast<int>(object.value_length));
        }
        if (object_tag == tag) {
            sm_log_printf("TLV_Extract(): found tag!\n");
            if (header != Header::Whole) {
                sm_log_printf("TLV_Extract(): invalid structure!\n");
                return false;
            }
            *found = object;
            return true;
        }
        if (header != Header::Whole) {
            sm_log_printf("TLV_Extract(): invalid structure\n");
            return false;
        }
        position = object.value_offset + object.value_length;
    }
    return false;
}

}  // namespace kvx::sm
