// Sealed modules: a fixed header, then the script text behind its MAC block, padded and
// enciphered with 3DES-CBC under the built-in module key.
#pragma once
#include <lua.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvx::host {

inline constexpr size_t sealed_header_size = 24;
inline constexpr uint8_t sealed_header[sealed_header_size] = {0x0C, 0xDA, 0xCA, 0x04, 0xAB, 0xA0, 0x79, 0x1B,
                                                              0x84, 0xE6, 0xF2, 0x76, 0xF8, 0xE7, 0x96, 0x2D,
                                                              0x63, 0xBC, 0x6B, 0x5B, 0x76, 0x32, 0xB1, 0x89};

bool has_sealed_header(const char* data, size_t size);

// The whole sealed file for a script text; false only when memory is exhausted.
bool seal_module(const uint8_t* text, size_t size, std::vector<uint8_t>& sealed);

// The command `kvx -s FILE`: writes FILE.enc, reporting failures on standard error.
void seal_module_file(const char* path);

// Deciphers, loads and runs a sealed module file held in memory, printing any error. The
// deciphered text is overwritten before its buffer is freed.
void run_sealed_module(lua_State* L, const char* data, size_t size, const char* module_path);

}  // namespace kvx::host
