#include "host/sealed_module.h"

#include "crypto/built_in_keys.h"
#include "services/iso9797.h"
#include "host/module_file.h"

#include "crypto/secret.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace kvx::host {

namespace {

constexpr size_t kMacSize = 8;

}  // namespace

bool has_sealed_header(const char* data, size_t size) {
    return size >= sealed_header_size && std::memcmp(data, sealed_header, sealed_header_size) == 0;
}

bool seal_module(const uint8_t* text, size_t size, std::vector<uint8_t>& sealed) {
    // MAC block, then the text. An empty text has no MAC (the MAC refuses empty input) and
    // keeps eight 0xFF bytes.
    std::vector<uint8_t> plain(kMacSize + size, 0xFF);
    if (size) std::memcpy(plain.data() + kMacSize, text, size);
    if (std::optional<iso9797::Mac> mac = iso9797::retail_mac(
            iso9797::Des3Key(JoinedKey(settings::module_mac_key).data()), iso9797::ByteView(text, size))) {
        std::memcpy(plain.data(), mac->data(), kMacSize);
    }
    SecretBuffer body = iso9797::encrypt_padded(iso9797::Des3Key(JoinedKey(settings::module_key).data()),
                                                iso9797::ByteView(plain.data(), plain.size()));
    wipe(plain.data(), plain.size());
    if (!body) return false;
    sealed.assign(sealed_header, sealed_header + sealed_header_size);
    sealed.insert(sealed.end(), body.data(), body.data() + body.size());
    return true;
}

bool seal_module_file(const char* path) {
    std::vector<char> text;
    if (!read_module_file(path, text).is_open()) {
        fprintf(stderr, "Error: file not found: %s\n", path);
        return false;
    }
    std::vector<uint8_t> sealed;
    if (!seal_module(reinterpret_cast<const uint8_t*>(text.data()), text.size(), sealed)) {
        fprintf(stderr, "Error: not enough memory\n");
        return false;
    }
    std::string output = std::string(path) + ".enc";
    FILE* file = fopen(output.c_str(), "wb");
    bool written = file && fwrite(sealed.data(), 1, sealed.size(), file) == sealed.size();
    if (file && fclose(file) != 0) written = false;
    if (!written) {
        // A partial module would only fail later, far from its cause.
        if (file) remove(output.c_str());
        fprintf(stderr, "Error: cannot create file: %s\n", output.c_str());
    }
    return written;
}

// Overwritten before it is freed, however the run ends.
DecipheredModule::DecipheredModule(const char* data, size_t size)
    : text_(iso9797::decrypt_padded(
          iso9797::Des3Key(JoinedKey(settings::module_key).data()),
          iso9797::ByteView(reinterpret_cast<const uint8_t*>(data) + sealed_header_size, size - sealed_header_size))) {}

bool DecipheredModule::opened() const { return text_ && text_.size() >= kMacSize; }
// The MAC block is skipped: opening never checks it.
const char* DecipheredModule::text() const { return reinterpret_cast<const char*>(text_.data()) + kMacSize; }
size_t DecipheredModule::text_size() const { return text_.size() - kMacSize; }

int run_sealed_module(lua_State* L, const char* data, size_t size, const char* module_path) {
    DecipheredModule module(data, size);
    if (!module.opened()) {
        fprintf(stderr, "Error: corrupted file: %s\n", module_path);
        return exit_failure;
    }
    return run_chunk(L, module.text(), module.text_size(), module_chunk_name(module_path).c_str());
}

}  // namespace kvx::host
