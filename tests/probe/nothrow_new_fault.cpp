// Preloaded into kvx to refuse the non-throwing array allocations of one size
// (KVX_FAIL_NOTHROW_NEW_OF), for the out-of-memory paths of buffers that kvx allocates that
// way. The blocks come from malloc, as libstdc++'s own, so its delete[] releases them.
#include <cstdlib>
#include <new>

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    static const char* refused = std::getenv("KVX_FAIL_NOTHROW_NEW_OF");
    if (refused && std::strtoull(refused, nullptr, 10) == size) return nullptr;
    return std::malloc(size ? size : 1);
}
