// 3DES-CBC with ISO/IEC 9797-1 padding and MAC, and the AES padding helpers.
//
// Every CBC run starts from a zero IV and carries nothing to the next call. Nothing throws:
// a failure writes its log lines and returns an empty SecretBuffer (data() null) or no value.
// Results are wiped when released, since most of them are clear text or keys.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "crypto/secret.h"

namespace kvx::iso9797 {

inline constexpr size_t kDesBlock = 8;
inline constexpr size_t kAesBlock = 16;
inline constexpr size_t kKeySize = 24;

// Bytes the caller keeps alive for the call.
struct ByteView {
    const uint8_t* data = nullptr;
    size_t size = 0;

    constexpr ByteView() = default;
    constexpr ByteView(const uint8_t* bytes, size_t count) : data(bytes), size(count) {}
    ByteView(std::string_view text) : data(reinterpret_cast<const uint8_t*>(text.data())), size(text.size()) {}
};

// A 3DES key in kvx's one form, K1 || K2 || K3 (a two-key key is K1 || K2 || K1): 24 bytes
// the caller keeps and wipes.
class Des3Key {
public:
    // An array of the build settings or a table. A template, so that Des3Key(array) picks the
    // pointer form below instead of being ambiguous.
    template <size_t N, typename = std::enable_if_t<N == kKeySize>> Des3Key(const uint8_t (&key)[N]) : bytes_(key) {}
    // The 24 bytes at key; the caller has checked the size.
    explicit Des3Key(const uint8_t* key) : bytes_(key) {}
    const uint8_t* bytes() const { return bytes_; }

private:
    const uint8_t* bytes_;
};

using Mac = std::array<uint8_t, 8>;

// Method 1 (MAC) padding: zero bytes up to a multiple of 8. Empty data is refused.
SecretBuffer mac_pad(ByteView data);

// Method 2 padding removal: the position of the last 0x80 byte, or the whole length when there
// is none (logged). No value when the length is 0 or not a multiple of 8.
std::optional<size_t> unpadded_length(ByteView data);

// MAC algorithm 3 (retail MAC) with three keys: single-DES CBC-MAC under K1 over the method 1
// padded data, then decrypt under K2 and encrypt under K3. Empty data is refused.
std::optional<Mac> retail_mac(const Des3Key& key, ByteView data);

// Method 2 padding then 3DES-CBC encryption: always 1 to 8 bytes longer than data.
SecretBuffer encrypt_padded(const Des3Key& key, ByteView data);
// 3DES-CBC of whole blocks; a length that is not a multiple of 8 is refused.
SecretBuffer encrypt(const Des3Key& key, ByteView data);
SecretBuffer decrypt(const Des3Key& key, ByteView data);
// 3DES-CBC decryption then lenient padding removal: size() is the unpadded length, while the
// whole block is wiped. Empty data or a partial block is refused.
SecretBuffer decrypt_padded(const Des3Key& key, ByteView data);

// AES (16-byte blocks) method 2 padding: length + 16 - length % 16 bytes.
SecretBuffer aes_pad(ByteView data);
// The AES padding removal: position of the last 0x80, the whole length when there is none
// (silently); no value when the length is 0 or not a multiple of 16.
std::optional<size_t> aes_unpadded_length(ByteView data);

}  // namespace kvx::iso9797
