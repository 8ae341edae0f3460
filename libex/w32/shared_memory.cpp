#include "libex/w32/shared_memory.h"

#include <cerrno>

#include "log/log_printf.h"
#include "platform/shared_memory.h"

namespace kvx::w32 {
namespace {

// Win32's ERROR_NOT_SUPPORTED: Linux has no integrity labels.
constexpr int not_supported = 50;

bool CreateFileMapping_my(const char* name, uint32_t* handle, int* error) {
    log_caller_printf("CreateFileMapping_my", "using CreateFileMapping()");
    return shared_memory_open(name, handle, error);
}

void SetObjectToLowIntegrity(uint32_t) {
    log_caller_printf("SetObjectToLowIntegrity", "SetSecurityInfo RES=%x", not_supported);
}

void MapViewOfFile_my() { log_caller_printf("MapViewOfFile_my", "using MapViewOfFile()"); }

// Numbers outside the table's range cannot be handles kvx gave out.
uint32_t table_number(uint64_t handle) { return handle > UINT32_MAX ? 0 : static_cast<uint32_t>(handle); }

}  // namespace

std::optional<uint32_t> shm_open(const char* name) {
    // The object's mode gives every user access, as the special DACL does on Windows.
    log_caller_printf("shm_open", "opening with special security DACL");
    uint32_t handle = 0;
    int error = 0;
    if (!CreateFileMapping_my(name, &handle, &error)) {
        log_caller_printf("shm_open", "CreateFileMapping_my(): error %d (%x)", error, error);
        return std::nullopt;
    }
    SetObjectToLowIntegrity(handle);
    return handle;
}

void shm_close(uint64_t handle) {
    shared_memory_close(table_number(handle));
    log_caller_printf("shm_close", "closing hMapping=%x", handle);
}

bool shm_write_dword(uint64_t handle, uint32_t value) {
    MapViewOfFile_my();
    int error = 0;
    if (!shared_memory_write(table_number(handle), value, &error)) {
        log_caller_printf("shm_write_dword", "MapViewOfFile_my error=%x", error);
        return false;
    }
    return true;
}

std::optional<uint32_t> shm_read_dword(uint64_t handle) {
    MapViewOfFile_my();
    int error = 0;
    uint32_t value = 0;
    if (!shared_memory_read(table_number(handle), &value, &error)) {
        log_caller_printf("shm_read_dword", "MapViewOfFile_my error=%x", error);
        return std::nullopt;
    }
    return value;
}

}  // namespace kvx::w32
