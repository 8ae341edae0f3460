// The log resuming on a file it finds, whatever the file holds (the first input byte picks
// clear text or enciphered, the rest is the file): records only ever append, and what they
// append reads back as the records, deciphered by OpenSSL in one pass with the whole body.
// A file shorter than the header is completed when it is the start of our header and left
// alone otherwise.
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "build_settings.h"
#include "crypto/built_in_keys.h"
#include "log/log_sink.h"

using namespace kvx;

namespace {

const std::string records[2] = {"[0001,00000001] first record\n", "second\n"};
const std::string first_text = "Log file initialized...";

std::string header() {
    return std::string("Salted__") + std::string(reinterpret_cast<const char*>(kvx::settings::log_salt), 8);
}

const std::string& log_path() {
    static char folder[] = "/tmp/kvx-fuzz-log-XXXXXX";
    static const std::string path = [] {
        if (mkdtemp(folder) == nullptr) std::abort();
        std::atexit([] {
            unlink((std::string(folder) + "/x.log.bin").c_str());
            rmdir(folder);
        });
        return std::string(folder) + "/x.log.bin";
    }();
    return path;
}

void write_file(const std::string& path, const uint8_t* data, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) || close(fd) != 0) std::abort();
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string openssl_decipher(const std::string& body) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string out(body.size(), '\0');
    int n = 0;
    if (ctx == nullptr ||
        EVP_DecryptInit_ex(ctx, EVP_des_ede3_cfb64(), nullptr, JoinedKey(kvx::settings::log_key).data(),
                           kvx::settings::log_iv) != 1 ||
        EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                          reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size())) != 1 ||
        static_cast<size_t>(n) != body.size()) {
        std::abort();
    }
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool clear = data[0] & 1;
    const std::string existing(reinterpret_cast<const char*>(data) + 1, size - 1);
    write_file(log_path(), data + 1, size - 1);
    if (clear) {
        setenv("USE_CLEARTEXT_LOG", kvx::settings::cleartext_log_value, 1);
    } else {
        unsetenv("USE_CLEARTEXT_LOG");
    }
    {
        LogSink sink(log_path());
        for (const std::string& record : records) {
            sink.open();
            sink.write(record.data(), record.size());
            sink.close();
        }
    }
    const std::string file = read_file(log_path());
    const std::string appended = records[0] + records[1];
    if (file.compare(0, existing.size(), existing) != 0) std::abort();
    if (existing.size() < 16 && header().compare(0, existing.size(), existing) != 0) {
        if (file != existing) std::abort();  // someone else's short file
        return 0;
    }
    const std::string body = clear ? file.substr(16) : openssl_decipher(file.substr(16));
    if (existing.size() < 16) {
        // A new stream: the first text, the start record, then the records.
        if (body.compare(0, first_text.size(), first_text) != 0) std::abort();
        if (body.size() < appended.size() ||
            body.compare(body.size() - appended.size(), appended.size(), appended) != 0)
            std::abort();
    } else if (body.substr(existing.size() - 16) != appended) {
        std::abort();
    }
    return 0;
}
