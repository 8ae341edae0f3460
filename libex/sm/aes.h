// AES (FIPS 197) blocks and CBC for the sm library: keys of 16, 24 or 32 bytes, an IV of
// sixteen zero bytes unless one is given, ISO/IEC 9797-1 padding method 2 with 16-byte blocks.
// Key schedules are built per call and wiped when it returns.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "crypto/secret.h"
#include "services/iso9797.h"

namespace kvx::sm {

inline constexpr size_t kAesBlockSize = 16;
using AesBlock = std::array<uint8_t, kAesBlockSize>;

// An AES-128, -192 or -256 key: a view of bytes the caller keeps.
class AesKey {
public:
    // No value for a size other than 16, 24 or 32 bytes.
    static std::optional<AesKey> of(iso9797::ByteView bytes);
    const uint8_t* bytes() const { return bytes_.data; }
    unsigned bits() const { return static_cast<unsigned>(8 * bytes_.size); }

private:
    explicit AesKey(iso9797::ByteView bytes) : bytes_(bytes) {}
    iso9797::ByteView bytes_;
};

enum class AesDirection { Encrypt, Decrypt };

// One block, enciphered or deciphered.
void aes_block(const AesKey& key, const uint8_t in[kAesBlockSize], uint8_t out[kAesBlockSize], AesDirection direction);

// CBC encryption, of the method 2 padded data unless pad is false (then data must be whole
// blocks). Empty when memory is exhausted or the data are not whole blocks without padding.
SecretBuffer aes_cbc_encrypt(const AesKey& key, iso9797::ByteView data, const AesBlock& iv, bool pad);

enum class AesFailure { None, Memory, Padding };

struct AesDecrypted {
    SecretBuffer plain;  // size(): the unpadded length
    AesFailure failure = AesFailure::None;
};

// CBC decryption of whole blocks, then (unless unpad is false) the lenient padding removal:
// cut at the last 0x80, everything when there is none. Empty data cannot be unpadded.
AesDecrypted aes_cbc_decrypt(const AesKey& key, iso9797::ByteView data, const AesBlock& iv, bool unpad);

}  // namespace kvx::sm
