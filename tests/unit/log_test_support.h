// Helpers for the log tests: temporary folders, whole files, and OpenSSL's command line as
// the independent reader and writer of the log's cipher stream.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "build_settings.h"
#include "crypto/built_in_keys.h"
#include "tests/unit/test_hex.h"

using namespace kvx;

namespace logtest {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

inline std::string header() {
    return std::string("Salted__") + std::string(reinterpret_cast<const char*>(kvx::settings::log_salt), 8);
}

class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/kvx-log-test-XXXXXX";
        const char* made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        path_ = made ? made : "/tmp";
    }
    ~TempFolder() { (void)!system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs "openssl enc" over data in one pass: 3DES-CFB64 with the log's key and vector.
inline std::string openssl_cfb(const std::string& data, bool decipher) {
    TempFolder folder;
    write_file(folder / "in", data);
    std::string command = std::string("openssl enc ") + (decipher ? "-d " : "") + "-des-ede3-cfb -K " +
                          ::hex(JoinedKey(kvx::settings::log_key).data(), 24) + " -iv " +
                          ::hex(kvx::settings::log_iv, 8) + " -in '" + (folder / "in") + "' -out '" + (folder / "out") +
                          "'";
    EXPECT_EQ(system(command.c_str()), 0) << command;
    return read_file(folder / "out");
}

// The clear text of a whole log file, after checking its header.
inline std::string decipher_log(const std::string& file) {
    EXPECT_GE(file.size(), 16u);
    EXPECT_EQ(file.substr(0, 16), header());
    return file.size() <= 16 ? std::string() : openssl_cfb(file.substr(16), true);
}

}  // namespace logtest
