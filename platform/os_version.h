// The operating system's version, in the fields kvx's logs and scripts report.
#pragma once
#include <string>

namespace kvx {

struct OsVersion {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned build = 0;
    unsigned platform_id = 0;
    std::string service_pack;  // the whole kernel release text
};

// From uname(): major, minor and build are the first three numbers of the kernel release
// (missing ones are 0). False when uname fails.
bool os_version(OsVersion* version);
// The number part of os_version, for a given release text.
OsVersion os_version_from_release(const char* release);

// The machine name of uname() ("x86_64"); empty when uname fails.
std::string os_machine_name();
}  // namespace kvx
