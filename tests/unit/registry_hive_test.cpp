#include "platform/registry_hive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace kvx::registry;
using namespace std::string_literals;

Key parsed(const std::string& text) {
    Key root;
    ParseError error;
    EXPECT_TRUE(parse_hive(text, &root, &error)) << "line " << error.line << ": " << error.message;
    return root;
}

const Value* value_at(const Key& root, const char* path, const char* name) {
    const Key* key = find_key(root, split_key_path(path));
    return key ? key->find_value(name) : nullptr;
}

TEST(RegistryHive, HandEditedHiveWithOddCaseAndEscapesReadsBack) {
    const std::string text =
        "; written by hand\r\n"
        "\n"
        "  [Software\\NORVIA\\qxcache\\S%01%25]  \r\n"
        "\"Cert\" = SZ:\"a\\\"b\\\\c\\x00\\xFFd\\tz\"\n"
        "# another comment\n"
        "\"LAST_update\"=Dword:0x0000abcd\n"
        "[software\\norvia\\DevuRadar]\n"
        "\"md_run\"=expand_sz:\"%SystemRoot%\\\\upd.exe \\\"x\\\"\"\n"
        "\"md_disable\"=dword:1\n";
    Key root = parsed(text);
    const Value* cert = value_at(root, "SOFTWARE\\norvia\\QXCache\\s\x01%", "cert");
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(cert->type, ValueType::string);
    EXPECT_EQ(cert->data,
              "a\"b\\c\0\xFF"
              "d\tz"s);
    EXPECT_EQ(cert->name, "Cert");  // the case it was written in
    const Value* time = value_at(root, "software\\norvia\\qxcache\\S\x01%", "last_update");
    ASSERT_NE(time, nullptr);
    EXPECT_EQ(dword_of(time->data), 0xabcdu);
    const Value* run = value_at(root, "SOFTWARE\\norvia\\devuradar", "MD_RUN");
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->type, ValueType::expandable_string);
    EXPECT_EQ(run->data, "%SystemRoot%\\upd.exe \"x\"");
    // Both sections name the same "software\norvia" key.
    EXPECT_EQ(root.subkeys.size(), 1u);
    EXPECT_EQ(root.subkeys[0].subkeys.size(), 1u);

    // What kvx writes reads back to the same tree, and is stable.
    std::string written = format_hive(root, "test");
    Key again = parsed(written);
    EXPECT_EQ(format_hive(again, "test"), written);
    EXPECT_EQ(value_at(again, "SOFTWARE\\norvia\\QXCache\\S\x01%", "cert")->data, cert->data);
    EXPECT_EQ(written.find('\0'), std::string::npos);
    for (char c : written) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << int(c);
}

TEST(RegistryHive, EveryByteSurvivesInNamesAndData) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    Key root;
    bool created = false;
    std::string key_name = all.substr(0, '\\') + all.substr('\\' + 1);  // a key name cannot hold '\'
    Key* key = create_key(root, {"A", key_name}, &created);
    EXPECT_TRUE(created);
    key->set_value(all, ValueType::string, all);
    key->set_value("", ValueType::expandable_string, "");
    create_key(root, {"empty", "leaf"}, &created);
    root.set_value("top", ValueType::dword, dword_data(0xFFFFFFFF));
    Key again = parsed(format_hive(root, "bytes"));
    const Key* back = find_key(again, {"a", key_name});
    ASSERT_NE(back, nullptr);
    ASSERT_NE(back->find_value(all), nullptr);
    EXPECT_EQ(back->find_value(all)->data, all);
    EXPECT_EQ(back->find_value("")->type, ValueType::expandable_string);
    EXPECT_NE(find_key(again, {"EMPTY", "LEAF"}), nullptr) << "an empty key is kept";
    EXPECT_EQ(dword_of(again.find_value("TOP")->data), 0xFFFFFFFFu);
}

TEST(RegistryHive, LaterDefinitionsWinAndCaseFoldsOnlyAscii) {
    Key root = parsed("[K]\n\"v\"=sz:\"1\"\n[k]\n\"V\"=dword:2\n");
    ASSERT_EQ(root.subkeys.size(), 1u);
    ASSERT_EQ(root.subkeys[0].values.size(), 1u);
    EXPECT_EQ(root.subkeys[0].values[0].name, "V");
    EXPECT_EQ(root.subkeys[0].values[0].type, ValueType::dword);
    EXPECT_TRUE(names_equal("QXCache", "qxCACHE"));
    EXPECT_FALSE(names_equal("\xC4", "\xE4"));
    EXPECT_FALSE(names_equal("a", "ab"));
}

TEST(RegistryHive, MalformedLinesAreRefusedWithTheirLineNumber) {
    const struct {
        const char* text;
        size_t line;
    } cases[] = {
        {"\"v\"=sz:\"x\"\n", 1},              // value before any section
        {"[k]\n\"v\"=sz:\"x\n", 2},           // quote not closed
        {"[k]\n\"v\"=sz:\"\\q\"\n", 2},       // unknown escape
        {"[k]\n\"v\"=sz:\"\\x4\"\n", 2},      // short \x
        {"[k]\n\"v\"=binary:\"x\"\n", 2},     // unknown type
        {"[k]\n\"v\"=dword:\n", 2},           // no digits
        {"[k]\n\"v\"=dword:123456789\n", 2},  // too many digits
        {"[k]\n\"v\"=dword:12g\n", 2},        // trailing junk
        {"[k]\n\"v\" sz:\"x\"\n", 2},         // no '='
        {"[k]\n\"v\"=\"x\"\n", 2},            // no type
        {"[k]\n\"v\"=sz:\"x\" y\n", 2},       // text after the data
        {"[k\n", 1},                          // section not closed
        {"[a%4]\n", 1},                       // short %HH
        {"[k]\nv=sz:\"x\"\n", 2},             // unquoted name
        {"\x00\x01garbage", 1},
    };
    std::string deep = "[";
    for (size_t i = 0; i <= max_key_depth; ++i) deep += "k\\";
    Key root;
    ParseError error;
    EXPECT_FALSE(parse_hive("; deep\n" + deep + "]\n", &root, &error));
    EXPECT_EQ(error.line, 2u);
    deep.resize(deep.size() - 2);
    EXPECT_TRUE(parse_hive(deep + "]\n", &root, &error)) << "512 keys deep is allowed";
    for (const auto& c : cases) {
        Key root;
        ParseError error;
        EXPECT_FALSE(parse_hive(std::string(c.text, c.text[0] ? strlen(c.text) : 9), &root, &error)) << c.text;
        EXPECT_EQ(error.line, c.line) << c.text;
        EXPECT_FALSE(error.message.empty());
    }
}

TEST(RegistryHive, KeyPathsAndTreeEdits) {
    EXPECT_EQ(split_key_path("SOFTWARE\\norvia\\QXCache\\"),
              (std::vector<std::string>{"SOFTWARE", "norvia", "QXCache"}));
    EXPECT_EQ(split_key_path("\\a\\\\b"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(split_key_path("").empty());
    Key root;
    bool created = false;
    create_key(root, {"a", "b", "c"}, &created);
    EXPECT_TRUE(created);
    create_key(root, {"A", "B"}, &created);
    EXPECT_FALSE(created);
    Key* b = find_key(root, {"a", "B"});
    ASSERT_NE(b, nullptr);
    b->set_value("x", ValueType::string, "1");
    b->set_value("X", ValueType::string, "2");
    EXPECT_EQ(b->values.size(), 1u);
    EXPECT_TRUE(b->delete_value("x"));
    EXPECT_FALSE(b->delete_value("x"));
    EXPECT_TRUE(b->delete_subkey("C"));
    EXPECT_EQ(find_key(root, {"a", "b", "c"}), nullptr);
    EXPECT_EQ(find_key(root, {"a", "b"}), b);
}

}  // namespace

namespace {

// The hive a workstation grows by caching every card it meets: n serials of two values each.
std::string cache_hive(size_t serials) {
    std::string text = "; cache\n";
    for (size_t i = 0; i < serials; ++i) {
        text += "[SOFTWARE\\norvia\\QXCache\\S" + std::to_string(100000 + i) + "]\n";
        text += "\"cert\"=sz:\"0\\x82\\x01\\x0a\"\n\"last_update\"=dword:65f0a1b2\n";
    }
    return text;
}

TEST(RegistryHive, ParsingIsLinearInTheNumberOfSerials) {
    struct Case {
        size_t serials;
    } cases[] = {{100}, {10000}};
    uint64_t steps_per_serial[2] = {};
    for (size_t i = 0; i < 2; ++i) {
        std::string text = cache_hive(cases[i].serials);
        uint64_t before = name_lookup_steps();
        Key root = parsed(text);
        steps_per_serial[i] = (name_lookup_steps() - before) / cases[i].serials;
        const Key* cache = find_key(root, split_key_path("software\\NORVIA\\qxcache"));
        ASSERT_NE(cache, nullptr);
        EXPECT_EQ(cache->subkeys.size(), cases[i].serials);
        ASSERT_NE(value_at(root, "SOFTWARE\\norvia\\QXCache\\S100042", "CERT"), nullptr);
    }
    // Four names per section, each found in a short list or through the index: a scan of the
    // serials per section would take thousands of steps per serial at 10,000.
    EXPECT_LE(steps_per_serial[0], 12u);
    EXPECT_LE(steps_per_serial[1], 12u);
}

TEST(RegistryHive, IndexedKeysFollowAddsAndDeletes) {
    Key key;
    for (int i = 0; i < 50; ++i) key.add_subkey("K" + std::to_string(i));
    for (int i = 0; i < 50; ++i) key.set_value("V" + std::to_string(i), ValueType::string, "x");
    EXPECT_NE(key.find_subkey("k49"), nullptr);
    EXPECT_TRUE(key.delete_subkey("K10"));
    EXPECT_TRUE(key.delete_value("v0"));
    EXPECT_EQ(key.find_subkey("K10"), nullptr);
    EXPECT_EQ(key.find_value("V0"), nullptr);
    ASSERT_NE(key.find_subkey("K49"), nullptr);
    EXPECT_EQ(key.find_subkey("K49")->name, "K49");
    ASSERT_NE(key.find_value("v49"), nullptr);
    key.set_value("v49", ValueType::dword, dword_data(7));
    EXPECT_EQ(key.values.size(), 49u);
    EXPECT_EQ(key.find_value("V49")->name, "v49");  // a replaced value takes the new case
    // A list changed directly, past the methods, is found all the same.
    key.subkeys.emplace_back();
    key.subkeys.back().name = "direct";
    EXPECT_NE(key.find_subkey("DIRECT"), nullptr);
}

}  // namespace
