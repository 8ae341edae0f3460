#include "platform/os_version.h"

#include <sys/utsname.h>

#include <cctype>

namespace kvx {

OsVersion os_version_from_release(const char* release) {
    OsVersion version;
    version.service_pack = release;
    unsigned* fields[] = {&version.major, &version.minor, &version.build};
    size_t count = 0;
    const char* p = release;
    while (*p != '\0' && count < 3) {
        if (!isdigit(static_cast<unsigned char>(*p))) {
            ++p;
            continue;
        }
        unsigned long value = 0;
        for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
            // Saturate rather than wrap on absurd releases.
            if (value < 0xFFFFFFFFul / 10)
                value = value * 10 + static_cast<unsigned>(*p - '0');
            else
                value = 0xFFFFFFFFul;
        }
        *fields[count++] = static_cast<unsigned>(value);
    }
    return version;
}

bool os_version(OsVersion* version) {
    utsname names{};
    if (uname(&names) != 0) return false;
    *version = os_version_from_release(names.release);
    return true;
}

std::string os_machine_name() {
    struct utsname names {};
    if (uname(&names) != 0) return {};
    return names.machine;
}

}  // namespace kvx
