#include "platform/registry_hive.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace kvx::registry {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

thread_local uint64_t lookup_steps = 0;

// Lists up to this long are searched from end to end; an index would cost more.
constexpr size_t indexed_from = 8;

std::string folded(std::string_view name);

template <typename Items> void build_index(const Items& items, std::unordered_map<std::string, size_t>* index) {
    index->clear();
    index->reserve(items.size());
    // The first of two equal names wins, as a scan from the start would find it.
    for (size_t i = 0; i < items.size(); ++i) index->emplace(folded(items[i].name), i);
}

template <typename Items>
auto find_named(Items& items, std::unordered_map<std::string, size_t>* index, std::string_view name)
    -> decltype(&items[0]) {
    if (items.size() < indexed_from) {
        for (auto& item : items) {
            ++lookup_steps;
            if (names_equal(item.name, name)) return &item;
        }
        return nullptr;
    }
    // An index that misses entries (a list changed past the methods) is rebuilt.
    if (index->size() != items.size()) build_index(items, index);
    for (int attempt = 0; attempt < 2; ++attempt) {
        ++lookup_steps;
        auto found = index->find(folded(name));
        if (found == index->end()) {
            if (index->size() == items.size()) return nullptr;
        } else if (found->second < items.size() && names_equal(items[found->second].name, name)) {
            return &items[found->second];
        }
        build_index(items, index);
    }
    return nullptr;
}

// Keeps an index in step with an item added at the end; a list still short has none.
template <typename Items> void index_added(const Items& items, std::unordered_map<std::string, size_t>* index) {
    if (!index->empty() && index->size() + 1 == items.size())
        index->emplace(folded(items.back().name), items.size() - 1);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

const char hex_digits[] = "0123456789abcdef";

void append_hex_byte(std::string* out, unsigned char byte) {
    *out += hex_digits[byte >> 4];
    *out += hex_digits[byte & 0xF];
}

// Each byte's form inside quotes, so the loop below has no branch on the data: a hive of many
// binary values is mostly escapes, and mispredicted branches per byte would dominate a rewrite.
struct QuotedForms {
    char text[256][4];
    unsigned char length[256];
    QuotedForms() {
        for (int byte = 0; byte < 256; ++byte) {
            char* form = text[byte];
            if (byte == '"' || byte == '\\') {
                form[0] = '\\';
                form[1] = static_cast<char>(byte);
                length[byte] = 2;
            } else if (byte >= 0x20 && byte < 0x7F) {
                form[0] = static_cast<char>(byte);
                length[byte] = 1;
            } else {
                form[0] = '\\';
                form[1] = 'x';
                form[2] = hex_digits[byte >> 4];
                form[3] = hex_digits[byte & 0xF];
                length[byte] = 4;
            }
        }
    }
};

void append_quoted(std::string* out, std::string_view text) {
    static const QuotedForms forms;
    size_t start = out->size();
    out->resize(start + 2 + 4 * text.size());
    char* p = &(*out)[start];
    *p++ = '"';
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        memcpy(p, forms.text[byte], 4);
        p += forms.length[byte];
    }
    *p++ = '"';
    out->resize(static_cast<size_t>(p - out->data()));
}

void append_key_name(std::string* out, std::string_view name) {
    for (char c : name) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F || c == '%' || c == '\\') {
            *out += '%';
            append_hex_byte(out, byte);
        } else {
            *out += c;
        }
    }
}

const char* type_name(ValueType type) {
    switch (type) {
    case ValueType::string:
        return "sz";
    case ValueType::expandable_string:
        return "expand_sz";
    case ValueType::dword:
        return "dword";
    }
    return "sz";
}

void format_key(const Key& key, std::string* path, bool is_root, std::string* out) {
    // A key that holds values, or has no subkeys to imply it, gets its own section.
    if (!key.values.empty() || (key.subkeys.empty() && !is_root)) {
        *out += '[';
        *out += *path;
        *out += "]\n";
        for (const Value& value : key.values) {
            append_quoted(out, value.name);
            *out += '=';
            *out += type_name(value.type);
            *out += ':';
            if (value.type == ValueType::dword) {
                uint32_t number = dword_of(value.data);
                for (int shift = 28; shift >= 0; shift -= 4) *out += hex_digits[(number >> shift) & 0xF];
            } else {
                append_quoted(out, value.data);
            }
            *out += '\n';
        }
    }
    for (const Key& subkey : key.subkeys) {
        size_t length = path->size();
        if (!is_root) *path += '\\';
        append_key_name(path, subkey.name);
        format_key(subkey, path, false, out);
        path->resize(length);
    }
}

// Reads one line of a hive; each method returns false with the error message set.
class LineParser {
public:
    explicit LineParser(std::string_view line) : line_(line) {}

    std::string error;

    bool section(std::vector<std::string>* path) {
        std::string_view inner = line_.substr(1);
        if (inner.empty() || inner.back() != ']') return fail("a section ends with ']'");
        inner.remove_suffix(1);
        path->clear();
        for (const std::string& escaped : split_key_path(inner)) {
            std::string name;
            for (size_t i = 0; i < escaped.size(); ++i) {
                if (escaped[i] != '%') {
                    name += escaped[i];
                    continue;
                }
                int high = i + 1 < escaped.size() ? hex_digit(escaped[i + 1]) : -1;
                int low = i + 2 < escaped.size() ? hex_digit(escaped[i + 2]) : -1;
                if (high < 0 || low < 0) return fail("'%' in a key name needs two hex digits");
                name += static_cast<char>(high * 16 + low);
                i += 2;
            }
            path->push_back(std::move(name));
        }
        if (path->size() > max_key_depth) return fail("a key path holds more than 512 keys");
        return true;
    }

    bool value(Value* value) {
        if (!quoted(&value->name)) return false;
        skip_blanks();
        if (!take('=')) return fail("expected '=' after the value name");
        skip_blanks();
        size_t start = pos_;
        while (pos_ < line_.size() && line_[pos_] != ':') ++pos_;
        std::string type(line_.substr(start, pos_ - start));
        while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
        std::transform(type.begin(), type.end(), type.begin(), lower);
        if (!take(':')) return fail("expected TYPE: before the data");
        skip_blanks();
        if (type == "sz" || type == "expand_sz") {
            value->type = type == "sz" ? ValueType::string : ValueType::expandable_string;
            if (!quoted(&value->data)) return false;
        } else if (type == "dword") {
            value->type = ValueType::dword;
            if (line_.substr(pos_, 2) == "0x" || line_.substr(pos_, 2) == "0X") pos_ += 2;
            uint32_t number = 0;
            size_t digits = 0;
            for (int d; pos_ < line_.size() && (d = hex_digit(line_[pos_])) >= 0; ++pos_, ++digits) {
                number = number << 4 | static_cast<uint32_t>(d);
            }
            if (digits == 0 || digits > 8) return fail("a dword is 1 to 8 hex digits");
            value->data = dword_data(number);
        } else {
            return fail("unknown value type (sz, expand_sz or dword)");
        }
        skip_blanks();
        if (pos_ != line_.size()) return fail("unexpected text after the data");
        return true;
    }

private:
    bool fail(const char* message) {
        error = message;
        return false;
    }
    bool take(char c) {
        if (pos_ >= line_.size() || line_[pos_] != c) return false;
        ++pos_;
        return true;
    }
    void skip_blanks() {
        while (pos_ < line_.size() && (line_[pos_] == ' ' || line_[pos_] == '\t')) ++pos_;
    }

    // Written through a pointer: the text is never longer than the line's rest, and a hive of
    // binary values is mostly escapes.
    bool quoted(std::string* out) {
        out->clear();
        if (!take('"')) return fail("expected a quoted text");
        out->resize(line_.size() - pos_);
        char* start = &(*out)[0];
        char* p = start;
        while (pos_ < line_.size()) {
            char c = line_[pos_++];
            if (c == '"') {
                out->resize(static_cast<size_t>(p - start));
                return true;
            }
            if (c != '\\') {
                *p++ = c;
                continue;
            }
            if (pos_ >= line_.size()) break;
            char e = line_[pos_++];
            switch (e) {
            case '\\':
            case '"':
                *p++ = e;
                break;
            case 'n':
                *p++ = '\n';
                break;
            case 'r':
                *p++ = '\r';
                break;
            case 't':
                *p++ = '\t';
                break;
            case 'x': {
                int high = pos_ < line_.size() ? hex_digit(line_[pos_]) : -1;
                int low = pos_ + 1 < line_.size() ? hex_digit(line_[pos_ + 1]) : -1;
                if (high < 0 || low < 0) return fail("\\x needs two hex digits");
                *p++ = static_cast<char>(high * 16 + low);
                pos_ += 2;
                break;
            }
            default:
                return fail("unknown escape in a quoted text");
            }
        }
        return fail("a quoted text is not closed");
    }

    std::string_view line_;
    size_t pos_ = 0;
};

std::string folded(std::string_view name) {
    std::string out(name);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

// Keeps the last of the values that share a name (a hand-edited hive may repeat one), in
// linear time: large keys are common and a lookup per line would be quadratic.
void drop_repeated_values(Key* key) {
    bool repeated = false;
    if (key->values.size() > 1 && key->values.size() < indexed_from) {
        for (size_t i = 0; i < key->values.size() && !repeated; ++i) {
            for (size_t k = i + 1; k < key->values.size() && !repeated; ++k)
                repeated = names_equal(key->values[i].name, key->values[k].name);
        }
    }
    if (repeated || key->values.size() >= indexed_from) {
        std::unordered_set<std::string> seen;
        std::vector<Value> kept;
        for (auto it = key->values.rbegin(); it != key->values.rend(); ++it) {
            if (seen.insert(folded(it->name)).second) kept.push_back(std::move(*it));
        }
        key->values.assign(std::make_move_iterator(kept.rbegin()), std::make_move_iterator(kept.rend()));
        key->value_index.clear();
    }
    for (Key& subkey : key->subkeys) drop_repeated_values(&subkey);
}

}  // namespace

bool names_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

uint64_t name_lookup_steps() { return lookup_steps; }

Key* Key::find_subkey(std::string_view name) { return find_named(subkeys, &subkey_index, name); }
const Key* Key::find_subkey(std::string_view name) const { return find_named(subkeys, &subkey_index, name); }
Value* Key::find_value(std::string_view name) { return find_named(values, &value_index, name); }
const Value* Key::find_value(std::string_view name) const { return find_named(values, &value_index, name); }

Key* Key::add_subkey(std::string_view name) {
    subkeys.emplace_back();
    subkeys.back().name = std::string(name);
    index_added(subkeys, &subkey_index);
    return &subkeys.back();
}

void Key::set_value(std::string_view name, ValueType type, std::string_view data) {
    Value* value = find_value(name);
    if (value == nullptr) {
        values.emplace_back();
        value = &values.back();
        value->name = std::string(name);
        index_added(values, &value_index);
    }
    value->name = std::string(name);
    value->type = type;
    value->data = std::string(data);
}

bool Key::delete_value(std::string_view name) {
    Value* value = find_value(name);
    if (value == nullptr) return false;
    values.erase(values.begin() + (value - values.data()));
    value_index.clear();  // positions moved; rebuilt at the next lookup in a long list
    return true;
}

bool Key::delete_subkey(std::string_view name) {
    Key* key = find_subkey(name);
    if (key == nullptr) return false;
    subkeys.erase(subkeys.begin() + (key - subkeys.data()));
    subkey_index.clear();
    return true;
}

std::vector<std::string> split_key_path(std::string_view path) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) names.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

const Key* find_key(const Key& root, const std::vector<std::string>& path) {
    const Key* key = &root;
    for (const std::string& name : path) {
        key = key->find_subkey(name);
        if (key == nullptr) return nullptr;
    }
    return key;
}

Key* find_key(Key& root, const std::vector<std::string>& path) {
    return const_cast<Key*>(find_key(static_cast<const Key&>(root), path));
}

Key* create_key(Key& root, const std::vector<std::string>& path, bool* created) {
    *created = false;
    Key* key = &root;
    for (const std::string& name : path) {
        Key* next = key->find_subkey(name);
        if (next == nullptr) {
            next = key->add_subkey(name);
            *created = true;
        }
        key = next;
    }
    return key;
}

bool parse_hive(std::string_view text, Key* root, ParseError* error) {
    *root = Key();
    Key* section = nullptr;
    std::vector<std::string> path;
    size_t number = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        LineParser parser(line);
        bool ok = true;
        if (line.front() == '[') {
            ok = parser.section(&path);
            bool created = false;
            if (ok) section = create_key(*root, path, &created);
        } else if (line.front() == '"') {
            Value value;
            ok = parser.value(&value);
            if (ok && section == nullptr) {
                ok = false;
                parser.error = "a value before the first section";
            }
            if (ok) section->values.push_back(std::move(value));
        } else {
            ok = false;
            parser.error = "expected a [section] or a \"value\" line";
        }
        if (!ok) {
            error->line = number;
            error->message = parser.error;
            return false;
        }
    }
    drop_repeated_values(root);
    return true;
}

std::string format_hive(const Key& root, std::string_view title, size_t expected_size) {
    std::string out;
    out.reserve(expected_size);
    out += "; ";
    out += title;
    out += '\n';
    std::string path;
    format_key(root, &path, true, &out);
    return out;
}

uint32_t dword_of(std::string_view data) {
    uint32_t number = 0;
    for (size_t i = 0; i < 4 && i < data.size(); ++i)
        number |= static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << (8 * i);
    return number;
}

std::string dword_data(uint32_t value) {
    std::string data(4, '\0');
    for (size_t i = 0; i < 4; ++i) data[i] = static_cast<char>(value >> (8 * i));
    return data;
}

}  // namespace kvx::registry
