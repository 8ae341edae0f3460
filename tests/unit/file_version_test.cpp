#include "platform/file_version.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "log_test_support.h"

using namespace kvx;

namespace {

using logtest::read_file;

void expect_own_version(const FileVersion& v) {
    EXPECT_EQ(v.words[0], KVX_VERSION_MAJOR);
    EXPECT_EQ(v.words[1], KVX_VERSION_MINOR);
    EXPECT_EQ(v.words[2], KVX_VERSION_PATCH);
    EXPECT_EQ(v.words[3], KVX_VERSION_TWEAK);
    ASSERT_NE(v.find("FileDescription"), nullptr);
    EXPECT_EQ(*v.find("FileDescription"), "kvx console script host");
    ASSERT_NE(v.find("ProductName"), nullptr);
    EXPECT_EQ(*v.find("ProductName"), "kvx");
}

void expect_no_version(const FileVersion& v) {
    for (uint16_t word : v.words) EXPECT_EQ(word, 0);
    EXPECT_TRUE(v.strings.empty());
}

TEST(FileVersion, OwnImageCarriesTheBuildVersion) {
    FileVersion v;
    ASSERT_TRUE(read_file_version("/proc/self/exe", &v));
    expect_own_version(v);
    EXPECT_EQ(v.find("Comments"), nullptr);
}

TEST(FileVersion, FilesWithoutTheNoteAndMissingFiles) {
    logtest::TempFolder folder;
    logtest::write_file(folder / "text", "not an ELF file");
    ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
    for (std::string path : {std::string("/usr/bin/true"), folder / "text", folder / "fifo", folder.path()}) {
        SCOPED_TRACE(path);
        FileVersion v;
        v.words[0] = 9;
        EXPECT_TRUE(read_file_version(path, &v));
        expect_no_version(v);
    }
    FileVersion v;
    EXPECT_FALSE(read_file_version(folder / "missing", &v));
    expect_no_version(v);
}

// Without a section table (stripped, or cut off) the note is found through the program
// headers; a cut inside the headers or the note gives no version and no fault.
TEST(FileVersion, DamagedImages) {
    std::string image = read_file("/proc/self/exe");
    ASSERT_GT(image.size(), 4096u);
    expect_own_version(parse_file_version(image.data(), image.size() - 1));

    std::string no_sections = image;
    no_sections.replace(40, 8, 8, '\0');  // e_shoff
    no_sections.replace(60, 2, 2, '\0');  // e_shnum
    expect_own_version(parse_file_version(no_sections.data(), no_sections.size()));

    for (size_t size : {0, 3, 4, 51, 52, 63, 64, 100, 700}) {
        SCOPED_TRACE(size);
        expect_no_version(parse_file_version(image.data(), size));
    }
    for (size_t size = 0; size < 2048; ++size) parse_file_version(no_sections.data(), size);
}

// A 32-bit big-endian image with only a program header, built here byte by byte.
TEST(FileVersion, ThirtyTwoBitBigEndianImage) {
    auto be = [](std::string& out, uint64_t value, int width) {
        for (int i = width - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    std::string note;
    std::string desc;
    be(desc, 2, 2), be(desc, 7, 2), be(desc, 1, 2), be(desc, 300, 2);
    desc += std::string("ProductName\0Other\0FileDescription\0Thing", 39);
    be(note, 4, 4), be(note, desc.size(), 4), be(note, kvx_version_note_type, 4);
    note += std::string("kvx\0", 4) + desc;

    std::string image(
        "\x7f"
        "ELF\x01\x02\x01",
        7);
    image.resize(16, '\0');
    be(image, 2, 2), be(image, 8, 2), be(image, 1, 4), be(image, 0, 4);
    be(image, 52, 4), be(image, 0, 4), be(image, 0, 4);  // e_phoff, e_shoff, e_flags
    be(image, 52, 2), be(image, 32, 2), be(image, 1, 2), be(image, 40, 2), be(image, 0, 2), be(image, 0, 2);
    be(image, 4, 4), be(image, 84, 4), be(image, 0, 4), be(image, 0, 4);  // PT_NOTE at offset 84
    be(image, note.size(), 4), be(image, note.size(), 4), be(image, 4, 4), be(image, 4, 4);
    image += note;

    FileVersion v = parse_file_version(image.data(), image.size());
    EXPECT_EQ(v.words[0], 2);
    EXPECT_EQ(v.words[1], 7);
    EXPECT_EQ(v.words[2], 1);
    EXPECT_EQ(v.words[3], 300);
    ASSERT_NE(v.find("FileDescription"), nullptr);
    EXPECT_EQ(*v.find("FileDescription"), "Thing");  // unterminated at the end of the note
    EXPECT_EQ(*v.find("ProductName"), "Other");

    std::string cut_note = image.substr(0, image.size() - 1);
    expect_no_version(parse_file_version(cut_note.data(), cut_note.size()));
}

}  // namespace
