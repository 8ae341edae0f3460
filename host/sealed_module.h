// Sealed modules: a fixed header, then the script text behind its MAC block, padded and
// enciphered with 3DES-CBC under the built-in module key.
#pragma once
#include <lua.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto/secret.h"

namespace kvx::host {

inline constexpr size_t sealed_header_size = 24;
inline constexpr uint8_t sealed_header[sealed_header_size] = {0x0C, 0xDA, 0xCA, 0x04, 0xAB, 0xA0, 0x79, 0x1B,
                                                              0x84, 0xE6, 0xF2, 0x76, 0xF8, 0xE7, 0x96, 0x2D,
                                                              0x63, 0xBC, 0x6B, 0x5B, 0x76, 0x32, 0xB1, 0x89};

bool has_sealed_header(const char* data, size_t size);

// The whole sealed file for a script text; false only when memory is exhausted.
bool seal_module(const uint8_t* text, size_t size, std::vector<uint8_t>& sealed);

// The command `kvx -s FILE`: writes FILE.enc, reporting failures on standard error. False
// when FILE.enc was not written (a partial one is removed).
bool seal_module_file(const char* path);

// The script text of a sealed file held in memory (data and size: the whole file, header
// included), deciphered. The buffer is wiped before it is freed.
class DecipheredModule {
public:
    DecipheredModule(const char* data, size_t size);

    // False when the body cannot be deciphered or is shorter than the MAC block.
    bool opened() const;
    const char* text() const;
    size_t text_size() const;

private:
    SecretBuffer text_;  // size(): the unpadded length
};

// Deciphers, loads and runs a sealed module file held in memory, printing any error. Returns
// the command's exit status.
int run_sealed_module(lua_State* L, const char* data, size_t size, const char* module_path);

}  // namespace kvx::host
