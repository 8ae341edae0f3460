// 3DES padding, unpadding and MAC over arbitrary keys and data: decryption never reads or
// reports past its input, and padded encryption always decrypts back to the data.
#include "services/iso9797.h"

#include <cstdlib>
#include <cstring>

using namespace kvx;
using namespace kvx::iso9797;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < kKeySize) return 0;
    const Des3Key key(input);
    const ByteView data(input + kKeySize, size - kKeySize);

    if (SecretBuffer plain = decrypt_padded(key, data)) {
        if (plain.size() > data.size) abort();
    }

    SecretBuffer cipher = encrypt_padded(key, data);
    if (!cipher || cipher.size() <= data.size || cipher.size() > data.size + 8 || cipher.size() % 8 != 0) abort();
    SecretBuffer plain = decrypt_padded(key, ByteView(cipher.data(), cipher.size()));
    if (!plain || plain.size() != data.size || (data.size && std::memcmp(plain.data(), data.data, data.size) != 0)) {
        abort();
    }

    if (retail_mac(key, data).has_value() != (data.size > 0)) abort();

    if (SecretBuffer aes = aes_pad(data)) {
        if (aes_unpadded_length(ByteView(aes.data(), aes.size())) != data.size) abort();
    }
    return 0;
}
