// Finding a library the way the dynamic loader would, without loading it.
#include "platform/library_search.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace kvx;

// libcurl is a build dependency, so its shared object is a real library to search for.
const std::string system_curl = "/usr/lib/x86_64-linux-gnu/libcurl.so.4";

class LibrarySearch : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/kvx-libsearch-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        dir_ = folder;
    }
    void TearDown() override { (void)system(("rm -rf " + dir_).c_str()); }

    std::string file(const std::string& name, const std::string& bytes) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::string copy_of_curl(const std::string& name) {
        std::ifstream in(system_curl, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return file(name, bytes);
    }
    // A cache in ldconfig's format listing (name, path) pairs.
    std::string cache(const std::vector<std::pair<std::string, std::string>>& rows) {
        std::string header(48, '\0'), entries, strings;
        std::memcpy(&header[0], "glibc-ld.so.cache1.1", 20);
        const uint32_t count = rows.size();
        std::memcpy(&header[20], &count, 4);
        const uint32_t strings_start = 48 + 24 * count;
        for (const auto& row : rows) {
            std::string entry(24, '\0');
            const int32_t flags = 0x0303;
            const uint32_t key = strings_start + strings.size();
            strings += row.first + '\0';
            const uint32_t value = strings_start + strings.size();
            strings += row.second + '\0';
            std::memcpy(&entry[0], &flags, 4);
            std::memcpy(&entry[4], &key, 4);
            std::memcpy(&entry[8], &value, 4);
            entries += entry;
        }
        const uint32_t strings_size = strings.size();
        std::memcpy(&header[24], &strings_size, 4);
        return file("ld.so.cache", header + entries + strings);
    }
    std::string dir_;
};

TEST_F(LibrarySearch, SearchOrderAndSkippedFiles) {
    ASSERT_EQ(mkdir((dir_ + "/first").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir_ + "/second").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir_ + "/system").c_str(), 0700), 0);
    file("first/libx.so.1", "not a library at all");  // skipped, as the loader skips it
    const std::string in_second = copy_of_curl("second/libx.so.1");
    const std::string in_cache = copy_of_curl("cached.so");
    const std::string in_system = copy_of_curl("system/libx.so.1");
    const std::string cache_file = cache({{"liby.so", "/nonexistent/liby.so"}, {"libx.so.1", in_cache}});

    LibrarySearchPaths paths{dir_ + "/first:" + dir_ + "/second", cache_file, {dir_ + "/system"}};
    EXPECT_EQ(find_library("libx.so.1", paths), in_second);
    paths.ld_library_path = dir_ + "/first";
    EXPECT_EQ(find_library("libx.so.1", paths), in_cache);
    paths.cache_file = dir_ + "/missing-cache";
    EXPECT_EQ(find_library("libx.so.1", paths), in_system);
    EXPECT_EQ(find_library("liby.so", paths), "");
    EXPECT_EQ(find_library("system/libx.so.1", paths), "");  // names with a folder are not searched

    // The first name that has a file wins, wherever the later names are found.
    const std::string cached_y = copy_of_curl("cached_y.so");
    paths = {dir_ + "/second", cache({{"liby.so", cached_y}, {"libx.so.1", in_cache}}), {dir_ + "/system"}};
    EXPECT_EQ(find_first_library({"liby.so", "libx.so.1"}, paths), cached_y);
    EXPECT_EQ(find_first_library({"libz.so", "libx.so.1"}, paths), in_second);
    EXPECT_EQ(find_first_library({"libz.so", "x/liby.so", "libw.so"}, paths), "");
}

TEST_F(LibrarySearch, DamagedCacheFindsNothing) {
    const std::string library = copy_of_curl("libx.so.1");
    std::string good = cache({{"libx.so.1", library}});
    std::ifstream in(good, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t cut : {size_t(10), size_t(60), bytes.size() - 3}) {
        LibrarySearchPaths paths{"", file("cut.cache", bytes.substr(0, cut)), {}};
        EXPECT_EQ(find_library("libx.so.1", paths), "") << cut;
    }
    std::string huge_count = bytes;
    huge_count[22] = '\x7f';
    LibrarySearchPaths paths{"", file("count.cache", huge_count), {}};
    EXPECT_EQ(find_library("libx.so.1", paths), "");
}

TEST_F(LibrarySearch, TheSystemLoaderFindsLibcurl) {
    LibrarySearchPaths paths = loader_search_paths();
    paths.ld_library_path.clear();
    const std::string found = find_library("libcurl.so.4", paths);
    EXPECT_FALSE(found.empty());
    char real[4096], expected[4096];
    ASSERT_NE(realpath(found.c_str(), real), nullptr);
    ASSERT_NE(realpath(system_curl.c_str(), expected), nullptr);
    EXPECT_STREQ(real, expected);
}

TEST_F(LibrarySearch, DefinedSymbols) {
    EXPECT_TRUE(library_defines(system_curl, {"curl_easy_init", "curl_easy_perform", "curl_version"}));
    EXPECT_FALSE(library_defines(system_curl, {"curl_easy_init", "curl_no_such_function"}));
    // Imported, not defined: libcurl calls malloc but does not define it.
    EXPECT_FALSE(library_defines(system_curl, {"malloc"}));
    EXPECT_FALSE(library_defines(file("text.so", "hello"), {"curl_easy_init"}));
    EXPECT_FALSE(library_defines(dir_ + "/missing.so", {"curl_easy_init"}));
    // A library cut short keeps its header but loses its sections.
    std::ifstream in(system_curl, std::ios::binary);
    std::string head(4096, '\0');
    in.read(&head[0], head.size());
    EXPECT_FALSE(library_defines(file("cut.so", head), {"curl_easy_init"}));
}

}  // namespace
