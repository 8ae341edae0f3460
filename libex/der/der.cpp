#include "libex/der/der.h"

namespace kvx::der {
namespace {

// The first identifier byte of the high tag number form, and the continuation bit of the
// bytes after it.
bool opens_high_tag(unsigned byte) { return (byte & 0x1F) == 0x1F; }
bool continues(unsigned byte) { return (byte & 0x80) != 0; }

// The tag number is written in the fewest bytes, so its first byte after the leading one
// carries some of its bits: 0x80 there would be a leading zero digit.
constexpr unsigned leading_zero_digit = 0x80;

constexpr size_t max_identifier_size = 3;

}  // namespace

TagCheck check_tag(uint64_t tag) {
    if (tag > 0xFFFFFF) return TagCheck::bad;
    const size_t size = identifier_size(static_cast<uint32_t>(tag));
    if (size == 1) return opens_high_tag(static_cast<unsigned>(tag)) ? TagCheck::high_tag : TagCheck::valid;
    if (!opens_high_tag(static_cast<unsigned>(tag >> (8 * (size - 1))) & 0xFF)) return TagCheck::bad;
    if ((static_cast<unsigned>(tag >> (8 * (size - 2))) & 0xFF) == leading_zero_digit) return TagCheck::bad;
    for (size_t i = size - 1; i-- > 0;) {
        const bool last = i == 0;
        if (continues(static_cast<unsigned>(tag >> (8 * i)) & 0xFF) == last) return TagCheck::bad;
    }
    return TagCheck::valid;
}

size_t identifier_size(uint32_t tag) { return tag > 0xFFFF ? 3 : tag > 0xFF ? 2 : 1; }

bool Reader::stop(Error error, size_t offset) {
    error_ = error;
    error_offset_ = offset;
    pos_ = data_.size();
    return false;
}

bool Reader::next(Object* object) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data_.data());
    const size_t n = data_.size();
    const size_t pos = pos_;
    if (pos >= n) return false;
    // Padding looks one byte past the next; the position just past the end reads as 0x00.
    auto byte_at = [&](size_t i) -> unsigned { return i < n ? bytes[i] : 0; };
    const unsigned lead = bytes[pos];
    const bool last = pos + 1 == n;
    if (lead == 0x00 && (last || byte_at(pos + 2) == 0x00)) return stop(Error::none);
    if (lead == 0xFF && (last || byte_at(pos + 2) == 0xFF || byte_at(pos + 2) == 0x00)) return stop(Error::none);
    uint32_t tag = lead;
    size_t length_at = pos + 1;
    if (opens_high_tag(lead)) {
        // Continuation bytes up to the one without bit 8; an identifier that ends with the
        // data, runs past three bytes or opens its number with a zero digit is not read.
        if (length_at < n && bytes[length_at] == leading_zero_digit) return stop(Error::high_tag, pos + 1);
        do {
            if (length_at == n || length_at - pos == max_identifier_size) return stop(Error::high_tag, pos + 1);
            tag = tag << 8 | bytes[length_at];
        } while (continues(bytes[length_at++]));
    }
    if (length_at == n) return stop(Error::truncated);
    const unsigned first = bytes[length_at];
    size_t content = length_at + 1;
    size_t size = first;
    // Messages name the length byte's offset, counted from 1.
    if (first == 0x80) return stop(Error::indefinite_length, length_at + 1);
    if (first > 0x84) return stop(Error::long_length, length_at + 1);
    if (first > 0x80) {
        size_t count = first & 0x7F;
        if (n - content < count) return stop(Error::truncated);
        size = 0;
        for (size_t i = 0; i < count; ++i) size = size << 8 | bytes[content + i];
        content += count;
    }
    if (n - content < size) return stop(Error::truncated);
    *object = {tag, content, size};
    pos_ = content + size;
    return true;
}

Walk walk(std::string_view data) {
    Walk w;
    Reader reader(data);
    Object object;
    while (reader.next(&object)) w.objects.push_back(object);
    w.error = reader.error();
    w.error_offset = reader.error_offset();
    return w;
}

std::string error_message(const Walk& w) {
    const std::string offset = std::to_string(w.error_offset);
    switch (w.error) {
    case Error::high_tag:
        return "unsupported high tag number at der object offset " + offset;
    case Error::truncated:
        return "unexpected end of the der object";
    case Error::indefinite_length:
        return "unsupported undefinite length at der object offset " + offset;
    case Error::long_length:
        return "unsupported long definite length greater than 4 bytes at der object offset " + offset;
    case Error::none:
        break;
    }
    return {};
}

bool encode_header(uint64_t tag, uint64_t content_size, std::string* header) {
    if (check_tag(tag) != TagCheck::valid || content_size > 0xFFFFFFFFu) return false;
    header->clear();
    for (size_t i = identifier_size(static_cast<uint32_t>(tag)); i-- > 0;)
        header->push_back(static_cast<char>(tag >> (8 * i)));
    if (content_size < 0x80) {
        header->push_back(static_cast<char>(content_size));
        return true;
    }
    int count = 1;
    while (count < 4 && content_size >> (8 * count)) ++count;
    header->push_back(static_cast<char>(0x80 + count));
    for (int i = count - 1; i >= 0; --i) header->push_back(static_cast<char>(content_size >> (8 * i)));
    return true;
}

}  // namespace kvx::der
