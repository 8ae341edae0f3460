// File versions. ELF files carry no version resource, so kvx embeds its own in a note
// (name "kvx", type kvx_version_note_type): four 16-bit version words, then pairs of
// zero-terminated texts, a value name followed by its value ("ProductName", "kvx", ...).
// The reader finds that note in any ELF file that has one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvx {

inline constexpr uint32_t kvx_version_note_type = 1;

struct FileVersion {
    // Major, minor, patch (build), tweak (revision); all 0 when the file has no version.
    uint16_t words[4] = {0, 0, 0, 0};
    // Value name and value, in the order the note lists them.
    std::vector<std::pair<std::string, std::string>> strings;

    // The first value with that name, nullptr when there is none.
    const std::string* find(std::string_view name) const;
};

// False when the file cannot be opened (missing, unreadable). A file that exists but is not
// ELF or has no version note gives true with 0.0.0.0 and no strings.
bool read_file_version(const std::string& path, FileVersion* version);

// The version note of an ELF image held in memory (same rules as read_file_version).
FileVersion parse_file_version(const void* data, size_t size);

}  // namespace kvx
