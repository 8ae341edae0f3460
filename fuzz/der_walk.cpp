// Walks arbitrary bytes as tag-length-value objects, descending into every object's content,
// and checks that each object lies inside its data, after the one before it, and that its tag
// gives back the identifier bytes it was read from.
#include "libex/der/der.h"

#include <cstdlib>
#include <string>
#include <string_view>

using namespace kvx;
using namespace kvx::der;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

void descend(std::string_view data, int depth) {
    kvx::der::Walk w = kvx::der::walk(data);
    require((w.error == kvx::der::Error::none) == kvx::der::error_message(w).empty());
    size_t end = 0;
    for (const kvx::der::Object& o : w.objects) {
        require(kvx::der::check_tag(o.tag) == kvx::der::TagCheck::valid);
        const size_t identifier = kvx::der::identifier_size(o.tag);
        require(o.offset >= end + identifier + 1 && o.offset <= data.size() && o.size <= data.size() - o.offset);
        // The object is rebuilt with the identifier bytes it was read from, and a length no
        // longer than the one it had.
        std::string header;
        require(kvx::der::encode_header(o.tag, o.size, &header));
        require(header.size() <= o.offset - end);
        require(header.compare(0, identifier, data.substr(end, identifier)) == 0);
        end = o.offset + o.size;
        if (depth < 64) descend(data.substr(o.offset, o.size), depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    descend(std::string_view(reinterpret_cast<const char*>(data), size), 0);
    return 0;
}
