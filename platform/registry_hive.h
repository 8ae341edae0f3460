// The text form of a registry hive and the tree it holds. A hive is a file an administrator
// can read and edit:
//
//   ; comment
//   [SOFTWARE\norvia\QXCache\S1]
//   "cert"=sz:"0\x82\x01\x0a..."
//   "last_update"=dword:65f0a1b2
//   "md_run"=expand_sz:"%SystemRoot%\\upd.exe"
//
// A section names a key path with '\' between key names; a byte of a key name outside
// printable ASCII, and '%', is written %HH. A value line is the quoted name, '=', the type and
// the data; in quoted text '\\', '\"' and \xHH stand for one byte (\n, \r and \t are read
// too). Key and value names compare without regard to (ASCII) case and keep their case.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kvx::registry {

// Keys nest at most this deep (as on Windows), which also bounds the recursion over a tree.
constexpr size_t max_key_depth = 512;

// The Win32 type numbers.
enum class ValueType : uint32_t { string = 1, expandable_string = 2, dword = 4 };

struct Value {
    std::string name;
    ValueType type = ValueType::string;
    std::string data;  // a dword is 4 bytes, least significant first
};

// Change values and subkeys through the methods: a key with many of them keeps an index by
// folded name, so that a hive of many cached serials parses and changes in linear time.
struct Key {
    std::string name;
    std::vector<Value> values;
    std::vector<Key> subkeys;

    Key* find_subkey(std::string_view name);
    const Key* find_subkey(std::string_view name) const;
    Value* find_value(std::string_view name);
    const Value* find_value(std::string_view name) const;
    // Adds a subkey without looking for one of the same name.
    Key* add_subkey(std::string_view name);
    // Sets or replaces a value; a replaced value takes the new name's case.
    void set_value(std::string_view name, ValueType type, std::string_view data);
    bool delete_value(std::string_view name);
    bool delete_subkey(std::string_view name);

    // Folded name -> position, built on the first lookup in a long list and kept as the
    // methods change the list. Positions are checked on use, so a stale index is rebuilt.
    mutable std::unordered_map<std::string, size_t> value_index;
    mutable std::unordered_map<std::string, size_t> subkey_index;
};

bool names_equal(std::string_view a, std::string_view b);

// How many name comparisons and index lookups the lookups of this thread made, so tests can
// bound a parse by the size of the hive.
uint64_t name_lookup_steps();

// A key path split at '\'; empty names (a leading, doubled or trailing '\') are dropped.
std::vector<std::string> split_key_path(std::string_view path);

const Key* find_key(const Key& root, const std::vector<std::string>& path);
Key* find_key(Key& root, const std::vector<std::string>& path);
// Finds or creates every key of the path; *created tells whether one was made.
Key* create_key(Key& root, const std::vector<std::string>& path, bool* created);

struct ParseError {
    size_t line = 0;  // 1-based
    std::string message;
};

// False, with the first error, when the text is not a hive; *root is then unspecified.
bool parse_hive(std::string_view text, Key* root, ParseError* error);
// The text of a hive, which parse_hive reads back to the same tree. The expected size (the
// hive's size before a change, say) saves growing the text step by step.
std::string format_hive(const Key& root, std::string_view title, size_t expected_size = 0);

uint32_t dword_of(std::string_view data);
std::string dword_data(uint32_t value);

}  // namespace kvx::registry
