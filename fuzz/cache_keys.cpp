// Serials and value names from card data against the file-system cache in a folder of its own:
// a pair that is accepted writes exactly F/SERIAL/NAME and reads back the same bytes; a pair
// that is refused writes and reads nothing. Whatever the names, nothing appears outside F, and
// the path a name makes stays one component below its parent.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libex/w32/cache.h"
#include "platform/folders.h"

using namespace kvx;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

struct Folders {
    std::string root, cache;
};

const Folders& folders() {
    static char pattern[] = "/tmp/kvx-fuzz-cache-XXXXXX";
    static const Folders made = [] {
        if (mkdtemp(pattern) == nullptr) std::abort();
        std::atexit([] { rmdir(pattern); });
        return Folders{pattern, std::string(pattern) + "/cache"};
    }();
    return made;
}

size_t entries(const std::string& folder) {
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) return 0;
    size_t count = 0;
    while (dirent* entry = readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") ++count;
    }
    closedir(listing);
    return count;
}

// The name is exactly one component: appended to a folder it names a child of that folder.
bool one_component(std::string_view name) {
    const std::string parent = "/p/q";
    const std::string path = full_path(parent + "/" + std::string(name), 4096);
    return !name.empty() && path == parent + "/" + std::string(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Folders& f = folders();
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t split = data[0] < input.size() ? data[0] : input.size();
    const std::string_view serial = input.substr(0, split), name = input.substr(split);
    const bool accepted = w32::is_cache_component(serial) && w32::is_cache_component(name);

    for (std::string_view part : {serial, name}) {
        if (w32::is_cache_component(part)) require(one_component(part));
    }

    const std::string value = "value of " + std::string(input.substr(0, 16));
    const bool written = w32::cache_write(serial, name, value, f.cache);
    const std::optional<std::string> read = w32::cache_read(serial, name, true, f.cache);
    // A folder entry holds 255 bytes.
    if (accepted && serial.size() <= 255 && name.size() <= 255 &&
        f.cache.size() + serial.size() + name.size() + 2 <= w32::cache_path_limit) {
        require(written);
        require(read && *read == value);
        require(entries(f.cache) == 1 && entries(f.cache + "/" + std::string(serial)) == 1);
    } else if (!accepted) {
        require(!written && !read);
    }
    require(entries(f.root) <= 1);  // only the cache folder itself
    w32::remove_folder_tree(f.cache);
    require(entries(f.root) == 0);
    return 0;
}
