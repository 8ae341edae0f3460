// 3DES padding, unpadding and MAC over arbitrary keys and data: decryption never reads or
// reports past its input, and padded encryption always decrypts back to the data.
#include "services/iso9797.h"

#include <cstdlib>
#include <cstring>

using namespace kvx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 24) return 0;
    const uint8_t* key = input;
    const uint8_t* data = input + 24;
    size_t length = size - 24;

    size_t unpadded = length;
    if (uint8_t* plain = ISO9797_dec_padded_TripleDes(key, data, &unpadded)) {
        if (unpadded > length) abort();
        std::free(plain);
    }

    size_t padded = length;
    uint8_t* cipher = ISO9797_enc_padded_TripleDes(key, data, &padded);
    if (!cipher || padded <= length || padded > length + 8 || padded % 8 != 0) abort();
    size_t back = padded;
    uint8_t* plain = ISO9797_dec_padded_TripleDes(key, cipher, &back);
    if (!plain || back != length || std::memcmp(plain, data, length) != 0) abort();
    std::free(plain);
    std::free(cipher);

    uint8_t mac[8];
    if (MAC3_ISO9797_mac_padded(key, data, length, mac) != (length ? 1 : 0)) abort();

    size_t aes_padded = 0;
    if (uint8_t* aes = sm_aes_pad(data, length, &aes_padded)) {
        if (sm_aes_actual_len(aes, aes_padded) != long(length)) abort();
        std::free(aes);
    }
    return 0;
}
