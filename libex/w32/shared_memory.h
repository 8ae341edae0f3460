// The w32 shared-memory functions: one 32-bit value per object, shared between processes,
// with the log lines of the Windows helpers they stand in for.
#pragma once
#include <cstdint>
#include <optional>

namespace kvx::w32 {

// nullptr for an unnamed object; the handle, or nothing when it cannot be opened.
std::optional<uint32_t> shm_open(const char* name);
void shm_close(uint64_t handle);
bool shm_write_dword(uint64_t handle, uint32_t value);
std::optional<uint32_t> shm_read_dword(uint64_t handle);

}  // namespace kvx::w32
