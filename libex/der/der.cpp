#include "libex/der/der.h"

namespace kvx::der {
namespace {

bool is_high_tag(unsigned tag) { return (tag & 0x1F) == 0x1F; }

}  // namespace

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
    const unsigned tag = bytes[pos];
    const bool last = pos + 1 == n;
    if (tag == 0x00 && (last || byte_at(pos + 2) == 0x00)) return stop(Error::none);
    if (tag == 0xFF && (last || byte_at(pos + 2) == 0xFF || byte_at(pos + 2) == 0x00)) return stop(Error::none);
    if (is_high_tag(tag)) return stop(Error::high_tag, pos + 1);
    if (last) return stop(Error::truncated);
    const unsigned first = bytes[pos + 1];
    size_t content = pos + 2;
    size_t size = first;
    if (first == 0x80) return stop(Error::indefinite_length, pos + 2);
    if (first > 0x84) return stop(Error::long_length, pos + 2);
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

bool encode_header(unsigned tag, uint64_t content_size, std::string* header) {
    if (tag > 0xFF || is_high_tag(tag) || content_size > 0xFFFFFFFFu) return false;
    header->assign(1, static_cast<char>(tag));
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
