// Small shared-memory objects of 4 bytes that hold one 32-bit value, named or unnamed, held
// through numbers from kvx's own handle table (never raw descriptors).
//
// A named object is the POSIX object "/" + name (every '/' and '\\' turned into '_'), mode
// 0666 so that every user's processes can open it. POSIX names outlive their holders, while
// the value must live only as long as some process holds the object: every holder keeps a
// shared flock on it; the holder that closes last (its exclusive try succeeds) unlinks the
// name, and an opener that finds no other holder (a crashed last holder left the name behind)
// starts from 0. An unnamed object is an anonymous memfd.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace kvx {

std::string shared_memory_object_name(std::string_view name);

// nullptr or an empty name gives an unnamed object. False with errno's value on failure.
bool shared_memory_open(const char* name, uint32_t* handle, int* error);
// False when kvx did not hand out the number (or it was closed).
bool shared_memory_close(uint32_t handle);
// Each maps the object for one 4-byte access; an unknown handle fails with EBADF.
bool shared_memory_write(uint32_t handle, uint32_t value, int* error);
bool shared_memory_read(uint32_t handle, uint32_t* value, int* error);

}  // namespace kvx
