#include "log/log_start_record.h"

#include <cstdarg>
#include <cstdio>

#include "platform/file_version.h"
#include "platform/files.h"
#include "platform/os_version.h"
#include "platform/own_path.h"
#include "platform/process_info.h"

namespace kvx {

namespace {

// A version value longer than this (terminator included) is not shown.
constexpr size_t max_version_text = 1024;

void add(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void add(std::string& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n > 0) {
        size_t at = out.size();
        out.resize(at + static_cast<size_t>(n) + 1);
        vsnprintf(&out[at], static_cast<size_t>(n) + 1, format, args);
        out.resize(at + static_cast<size_t>(n));
    }
    va_end(args);
}

void add_version(std::string& out, const FileVersion& version) {
    add(out, "Version: %04d.%04d.%04d.%04d\n", version.words[0], version.words[1], version.words[2], version.words[3]);
}

void add_text(std::string& out, const FileVersion& version, const char* name) {
    const std::string* text = version.find(name);
    if (text == nullptr || text->empty() || text->size() >= max_version_text) return;
    out += name;
    out += ": ";
    out += *text;
    out += "\n";
}

}  // namespace

std::string log_start_record(const UtcTime& now) {
    std::string out;
    std::string program = program_path();
    int pid = os_process_id();
    add(out, "Process: '%s' id=%d(%08X)\n", program.c_str(), pid, static_cast<unsigned>(pid));
    FileVersion program_version;
    read_file_version(program, &program_version);
    add_version(out, program_version);
    add_text(out, program_version, "FileDescription");
    add_text(out, program_version, "ProductName");

    std::string module = own_module_path();
    add(out, "Module: '%s'\n", module.c_str());
    FileVersion module_version;
    read_file_version(module, &module_version);
    add_version(out, module_version);

    add(out, "Current Folder: '%s'\n", current_folder().c_str());
    add(out, "Date: %02d-%02d %02d.%02d.%02d\n", now.month, now.day, now.hour, now.minute, now.second);
    OsVersion os;
    if (os_version(&os)) {
        add(out, "OS Version: ver:%d.%02d, build:0x%08X platform-id:%d, CSDVersion:'%s'\n", static_cast<int>(os.major),
            static_cast<int>(os.minor), os.build, static_cast<int>(os.platform_id), os.service_pack.c_str());
    }
    return out;
}

}  // namespace kvx
