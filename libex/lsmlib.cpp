// The sm script library: 3DES with ISO/IEC 9797-1 padding and MAC, AES blocks and CBC, secure
// messaging of APDUs, and libsodium's curve, signature and box functions.
// Every failed check raises a script error with the library's own message.
#include "services/iso9797.h"
#include "libex/binding.h"
#include "libex/libraries.h"
#include "libex/sm/secure_messaging.h"
#include "libex/sm/sm_keys.h"
#include "platform/random.h"

// AES from mbed TLS, which kvx links for big integers anyway: libcrypto would cost every
// start of kvx its loading for these few calls.
#include <mbedtls/aes.h>
#include "crypto/secret.h"
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kvx::sm {
namespace {

using binding::check_bytes;
using binding::raise;

const uint8_t* bytes_of(std::string_view view) { return reinterpret_cast<const uint8_t*>(view.data()); }

// An expanded AES key, wiped however the function leaves (mbedtls_aes_free zeroes it).
class AesSchedule {
public:
    AesSchedule(std::string_view key, bool encrypt) {
        mbedtls_aes_init(&context_);
        const auto* bytes = reinterpret_cast<const unsigned char*>(key.data());
        auto bits = static_cast<unsigned>(8 * key.size());
        // The key size was checked: 128, 192 or 256 bits always set up.
        if (encrypt) {
            mbedtls_aes_setkey_enc(&context_, bytes, bits);
        } else {
            mbedtls_aes_setkey_dec(&context_, bytes, bits);
        }
    }
    ~AesSchedule() { mbedtls_aes_free(&context_); }
    AesSchedule(const AesSchedule&) = delete;
    AesSchedule& operator=(const AesSchedule&) = delete;

    void block(const uint8_t in[16], uint8_t out[16], bool encrypt) {
        mbedtls_aes_crypt_ecb(&context_, encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, in, out);
    }
    // length is a multiple of 16; output may be input.
    void cbc(const uint8_t* in, uint8_t* out, size_t length, uint8_t iv[16], bool encrypt) {
        mbedtls_aes_crypt_cbc(&context_, encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, length, iv, in, out);
    }

private:
    mbedtls_aes_context context_;
};

iso9797::Des3Key check_des3_key(lua_State* L) {
    std::string_view key = check_bytes(L, 1);
    if (key.size() != iso9797::kKeySize) raise(L, "des3 key MUST be 24 bytes!");
    return iso9797::Des3Key(bytes_of(key));
}

std::string_view check_aes_key(lua_State* L) {
    std::string_view key = check_bytes(L, 1);
    if (key.size() != 16 && key.size() != 24 && key.size() != 32) raise(L, "AES key MUST be 16, 24 or 32 bytes!");
    return key;
}

// The IV argument at index 3: none or nil means sixteen zero bytes.
void check_aes_iv(lua_State* L, uint8_t iv[16]) {
    bool present = false;
    std::string_view given = binding::opt_bytes(L, 3, &present);
    std::memset(iv, 0, 16);
    if (!present) return;
    if (given.size() != 16) raise(L, "AES IV MUST be 16 bytes!");
    std::memcpy(iv, given.data(), 16);
}

int sm_des3_mac(lua_State* L) {
    iso9797::Des3Key key = check_des3_key(L);
    std::string_view data = check_bytes(L, 2);
    std::optional<iso9797::Mac> mac = iso9797::retail_mac(key, data);
    if (!mac) raise(L, "unable to MAC!");
    binding::push_bytes(L, mac->data(), mac->size());
    return 1;
}

int sm_des3_enc(lua_State* L) {
    iso9797::Des3Key key = check_des3_key(L);
    std::string_view data = check_bytes(L, 2);
    bool nopad = binding::opt_flag(L, 3);
    if (nopad && data.size() % 8 != 0) raise(L, "Plain text must be multiple of 8 if no padding is being applied!");
    SecretBuffer out = nopad ? iso9797::encrypt(key, data) : iso9797::encrypt_padded(key, data);
    if (!out) raise(L, "unable to encrypt!");
    binding::push_bytes(L, out.data(), out.size());
    return 1;
}

int sm_des3_dec(lua_State* L) {
    iso9797::Des3Key key = check_des3_key(L);
    std::string_view data = check_bytes(L, 2);
    bool nounpad = binding::opt_flag(L, 3);
    if (data.size() % 8 != 0) raise(L, "cipher text len must be multiple of 8");
    SecretBuffer out = nounpad ? iso9797::decrypt(key, data) : iso9797::decrypt_padded(key, data);
    if (!out) raise(L, "unable to decrypt!");
    binding::push_bytes(L, out.data(), out.size());
    return 1;
}

int aes_block(lua_State* L, bool encrypt) {
    std::string_view key = check_aes_key(L);
    std::string_view block = check_bytes(L, 2);
    if (block.size() != 16) {
        raise(L, encrypt ? "AES Plain Text block MUST be 16 bytes!" : "AES Cipher Text block MUST be 16 bytes!");
    }
    AesSchedule schedule(key, encrypt);
    uint8_t out[16];
    schedule.block(bytes_of(block), out, encrypt);
    binding::push_bytes(L, out, sizeof out);
    wipe(out, sizeof out);
    return 1;
}

int sm_aes_enc_block(lua_State* L) { return aes_block(L, true); }
int sm_aes_dec_block(lua_State* L) { return aes_block(L, false); }

int sm_aes_enc_cbc(lua_State* L) {
    std::string_view key = check_aes_key(L);
    std::string_view data = check_bytes(L, 2);
    uint8_t iv[16];
    check_aes_iv(L, iv);
    bool nopad = binding::opt_flag(L, 4);
    // CBC has no partial last block: cutting the final ciphertext block would lose data.
    if (nopad && data.size() % 16 != 0) raise(L, "Plain text must be multiple of 16 if no padding is being applied!");
    AesSchedule schedule(key, true);
    // One buffer besides the result string: the padded copy is enciphered in place.
    SecretBuffer out = nopad ? SecretBuffer(data.size()) : iso9797::aes_pad(data);
    if (!out) raise(L, "sm_aes_enc_cbc: memory error");
    schedule.cbc(nopad ? bytes_of(data) : out.data(), out.data(), out.size(), iv, true);
    binding::push_bytes(L, out.data(), out.size());
    return 1;
}

int sm_aes_dec_cbc(lua_State* L) {
    std::string_view key = check_aes_key(L);
    std::string_view data = check_bytes(L, 2);
    if (data.size() % 16 != 0) raise(L, "AES Cipher Text block MUST multiple of 16 bytes!");
    uint8_t iv[16];
    check_aes_iv(L, iv);
    bool nounpad = binding::opt_flag(L, 4);
    SecretBuffer out(data.size());
    if (!out) raise(L, "sm_aes_dec_cbc: memory error");
    AesSchedule schedule(key, false);
    schedule.cbc(bytes_of(data), out.data(), data.size(), iv, false);
    size_t length = data.size();
    if (!nounpad) {
        std::optional<size_t> actual = iso9797::aes_unpadded_length(iso9797::ByteView(out.data(), out.size()));
        if (!actual) raise(L, "AES decrypt error (padding)!");
        length = *actual;
    }
    binding::push_bytes(L, out.data(), length);
    return 1;
}

// Secure messaging.

// Keys, nonce and command header have fixed sizes; a MAC key left out is the ENC key.
struct SmArguments {
    std::string_view nonce, enc_key, mac_key;
    bool sizes_ok(size_t apdu_size, size_t apdu_minimum) const {
        return enc_key.size() == 24 && mac_key.size() == 24 && apdu_size >= apdu_minimum && nonce.size() == 8;
    }
};

SmArguments check_sm_arguments(lua_State* L, int nonce_index) {
    SmArguments args;
    args.nonce = check_bytes(L, nonce_index);
    args.enc_key = check_bytes(L, nonce_index + 1);
    bool has_mac_key = false;
    args.mac_key = binding::opt_bytes(L, nonce_index + 2, &has_mac_key);
    if (!has_mac_key) args.mac_key = args.enc_key;
    return args;
}

int protect_command(lua_State* L) {
    std::string_view apdu = check_bytes(L, 1);
    if (apdu.size() < 4) binding::raisef(L, "ERROR: APDU len must be >= 4, got %d", apdu.size());
    SmArguments args = check_sm_arguments(L, 2);
    if (!args.sizes_ok(apdu.size(), 5)) raise(L, "invalid length in a parameter");
    const uint8_t* bytes = bytes_of(apdu);
    size_t lc = 0;
    unsigned le = bytes[4];
    if (apdu.size() > 5) {
        lc = bytes[4];
        le = apdu.size() == lc + 6 ? bytes[apdu.size() - 1] : 0;
        // Fewer data bytes than Lc announces: nothing sensible to encipher.
        if (apdu.size() < lc + 5) raise(L, "invalid APDU specified");
    }
    std::vector<uint8_t> out;
    if (!securemessaging_encode(bytes_of(args.mac_key), bytes_of(args.enc_key), bytes_of(args.nonce), bytes, bytes + 5,
                                lc, le, &out)) {
        raise(L, "invalid APDU specified");
    }
    binding::push_bytes(L, out.data(), out.size());
    return 1;
}

int unwrap_response(lua_State* L) {
    std::string_view response = check_bytes(L, 1);
    std::string_view apdu = check_bytes(L, 2);
    SmArguments args = check_sm_arguments(L, 3);
    if (!args.sizes_ok(apdu.size(), 4)) raise(L, "invalid length in a parameter");
    SmDecoded decoded;
    if (!securemessaging_decode(bytes_of(args.mac_key), bytes_of(args.enc_key), bytes_of(args.nonce), bytes_of(apdu),
                                bytes_of(response), response.size(), &decoded)) {
        lua_pushvalue(L, 1);
        lua_pushboolean(L, 0);
        lua_pushboolean(L, 0);
        return 3;
    }
    binding::push_bytes(L, decoded.data.data(), decoded.data.size());
    wipe(decoded.data.data(), decoded.data.size());
    lua_pushboolean(L, decoded.decoded);
    lua_pushboolean(L, decoded.mac_ok);
    return 3;
}

int ask_keys(lua_State* L) {
    // Lua truncates numbers toward zero; the range test keeps the conversion defined.
    lua_Number number = luaL_optnumber(L, 1, 0);
    long selector = number > -1e9 && number < 1e9 ? static_cast<long>(number) : 0;
    SecretBuffer key = sm_ask_keys(selector);
    if (!key) throw std::bad_alloc();
    binding::push_bytes(L, key.data(), key.size());
    return 1;
}

// Random bytes, curves, signatures and boxes.

void check_size(lua_State* L, std::string_view value, size_t expected, const char* message) {
    if (value.size() != expected) {
        binding::raisef(L, message, value.size(), expected);
    }
}

void check_result(lua_State* L, int result, const char* message) {
    if (result != 0) binding::raisef(L, message, result);
}

// The count argument of randombytes and gen_random: default 1, truncated toward zero. A count
// that no allocation can hold (negative ones included) fails as the allocation would.
size_t check_count(lua_State* L) { return binding::opt_size(L, 1, 1, "malloc error"); }

// A result buffer; every one is wiped, whether or not it held clear text.
SecretBuffer allocate_output(lua_State* L, size_t size) {
    SecretBuffer buffer(size);
    if (!buffer) raise(L, "malloc error");
    return buffer;
}

int sm_gen_random(lua_State* L) {
    size_t count = check_count(L);
    SecretBuffer buffer = allocate_output(L, count);
    if (!os_random_bytes(buffer.data(), count)) raise(L, "gen_random: the system's random generator failed");
    binding::push_bytes(L, buffer.data(), count);
    return 1;
}

int sm_randombytes(lua_State* L) {
    size_t count = check_count(L);
    SecretBuffer buffer = allocate_output(L, count);
    randombytes_buf(buffer.data(), count);
    binding::push_bytes(L, buffer.data(), count);
    return 1;
}

int sm_crypto_scalarmult_curve25519(lua_State* L) {
    std::string_view n = check_bytes(L, 1);
    bool has_p = false;
    std::string_view p = binding::opt_bytes(L, 2, &has_p);
    check_size(L, n, crypto_scalarmult_curve25519_SCALARBYTES, "n value len invalid: got %d, expected %d!");
    if (has_p) check_size(L, p, crypto_scalarmult_curve25519_BYTES, "p value len invalid: got %d, expected %d!");
    SecretBuffer q = allocate_output(L, crypto_scalarmult_curve25519_BYTES);
    if (has_p) {
        check_result(L, crypto_scalarmult_curve25519(q.data(), bytes_of(n), bytes_of(p)),
                     "crypto_scalarmult_curve25519 error: %d");
    } else {
        check_result(L, crypto_scalarmult_curve25519_base(q.data(), bytes_of(n)),
                     "crypto_scalarmult_curve25519_base error: %d");
    }
    binding::push_bytes(L, q.data(), q.size());
    return 1;
}

int sm_crypto_sign_ed25519_detached(lua_State* L) {
    std::string_view m = check_bytes(L, 1);
    std::string_view sk = check_bytes(L, 2);
    check_size(L, sk, crypto_sign_ed25519_SECRETKEYBYTES, "sk value len invalid: got %d, expected %d!");
    uint8_t sig[crypto_sign_ed25519_BYTES];
    unsigned long long sig_length = 0;
    check_result(L, crypto_sign_ed25519_detached(sig, &sig_length, bytes_of(m), m.size(), bytes_of(sk)),
                 "crypto_sign_ed25519_detached error: %d");
    binding::push_bytes(L, sig, static_cast<size_t>(sig_length));
    return 1;
}

int sm_crypto_sign_ed25519(lua_State* L) {
    std::string_view m = check_bytes(L, 1);
    std::string_view sk = check_bytes(L, 2);
    check_size(L, sk, crypto_sign_ed25519_SECRETKEYBYTES, "sk value len invalid: got %d, expected %d!");
    SecretBuffer signed_message = allocate_output(L, m.size() + crypto_sign_ed25519_BYTES);
    unsigned long long length = 0;
    check_result(L, crypto_sign_ed25519(signed_message.data(), &length, bytes_of(m), m.size(), bytes_of(sk)),
                 "crypto_sign_ed25519 error: %d");
    binding::push_bytes(L, signed_message.data(), static_cast<size_t>(length));
    return 1;
}

int sm_crypto_sign_ed25519_open(lua_State* L) {
    std::string_view sm = check_bytes(L, 1);
    std::string_view pk = check_bytes(L, 2);
    if (sm.size() < crypto_sign_ed25519_BYTES) {
        binding::raisef(L, "sm value len invalid: got %d, expected >= %d!", sm.size(), crypto_sign_ed25519_BYTES);
    }
    check_size(L, pk, crypto_sign_ed25519_PUBLICKEYBYTES, "pk value len invalid: got %d, expected %d!");
    SecretBuffer message = allocate_output(L, sm.size());
    unsigned long long length = 0;
    check_result(L, crypto_sign_ed25519_open(message.data(), &length, bytes_of(sm), sm.size(), bytes_of(pk)),
                 "lua_crypto_sign_ed25519_open error: %d");
    binding::push_bytes(L, message.data(), static_cast<size_t>(length));
    return 1;
}

int sm_crypto_sign_ed25519_verify_detached(lua_State* L) {
    std::string_view sig = check_bytes(L, 1);
    std::string_view m = check_bytes(L, 2);
    std::string_view pk = check_bytes(L, 3);
    check_size(L, sig, crypto_sign_ed25519_BYTES, "s value len invalid: got %d, expected >= %d!");
    check_size(L, pk, crypto_sign_ed25519_PUBLICKEYBYTES, "pk value len invalid: got %d, expected %d!");
    check_result(L, crypto_sign_ed25519_verify_detached(bytes_of(sig), bytes_of(m), m.size(), bytes_of(pk)),
                 "crypto_sign_ed25519_verify_detached error: %d");
    lua_pushboolean(L, 1);
    return 1;
}

int sm_crypto_sign_ed25519_sk_to_curve25519(lua_State* L) {
    std::string_view sk = check_bytes(L, 1);
    check_size(L, sk, crypto_sign_ed25519_SECRETKEYBYTES, "ed25519_sk value len invalid: got %d, expected %d!");
    SecretBuffer out = allocate_output(L, crypto_scalarmult_curve25519_BYTES);
    check_result(L, crypto_sign_ed25519_sk_to_curve25519(out.data(), bytes_of(sk)),
                 "crypto_sign_ed25519_sk_to_curve25519 error: %d");
    binding::push_bytes(L, out.data(), out.size());
    return 1;
}

int sm_crypto_sign_ed25519_pk_to_curve25519(lua_State* L) {
    std::string_view pk = check_bytes(L, 1);
    check_size(L, pk, crypto_sign_ed25519_PUBLICKEYBYTES, "ed25519_pk value len invalid: got %d, expected %d!");
    uint8_t out[crypto_scalarmult_curve25519_BYTES];
    check_result(L, crypto_sign_ed25519_pk_to_curve25519(out, bytes_of(pk)),
                 "crypto_sign_ed25519_pk_to_curve25519 error: %d");
    binding::push_bytes(L, out, sizeof out);
    return 1;
}

int sm_crypto_sign_ed25519_keypair(lua_State* L) {
    bool has_seed = false;
    std::string_view seed = binding::opt_bytes(L, 1, &has_seed);
    if (has_seed) check_size(L, seed, crypto_sign_ed25519_SEEDBYTES, "seed value len invalid: got %d, expected %d!");
    uint8_t pk[crypto_sign_ed25519_PUBLICKEYBYTES];
    SecretBuffer sk = allocate_output(L, crypto_sign_ed25519_SECRETKEYBYTES);
    if (has_seed) {
        check_result(L, crypto_sign_ed25519_seed_keypair(pk, sk.data(), bytes_of(seed)),
                     "crypto_sign_ed25519_seed_keypair error: %d");
    } else {
        check_result(L, crypto_sign_ed25519_keypair(pk, sk.data()), "crypto_sign_ed25519_keypair error: %d");
    }
    binding::push_bytes(L, pk, sizeof pk);
    binding::push_bytes(L, sk.data(), sk.size());
    return 2;
}

int sm_crypto_core_hsalsa20(lua_State* L) {
    std::string_view in = check_bytes(L, 1);
    std::string_view k = check_bytes(L, 2);
    bool has_c = false;
    std::string_view c = binding::opt_bytes(L, 3, &has_c);
    check_size(L, in, crypto_core_hsalsa20_INPUTBYTES, "in value len invalid: got %d, expected %d!");
    check_size(L, k, crypto_core_hsalsa20_KEYBYTES, "k value len invalid: got %d, expected %d!");
    if (has_c) check_size(L, c, crypto_core_hsalsa20_CONSTBYTES, "c value len invalid: got %d, expected %d!");
    SecretBuffer out = allocate_output(L, crypto_core_hsalsa20_OUTPUTBYTES);
    check_result(L, crypto_core_hsalsa20(out.data(), bytes_of(in), bytes_of(k), has_c ? bytes_of(c) : nullptr),
                 "crypto_core_hsalsa20 error: %d");
    binding::push_bytes(L, out.data(), out.size());
    return 1;
}

// The box arguments after the first: nonce, then the public key, then the secret key, checked
// nonce, secret key, public key.
struct BoxKeys {
    std::string_view n, pk, sk;
};

BoxKeys check_box_keys(lua_State* L) {
    BoxKeys keys{check_bytes(L, 2), check_bytes(L, 3), check_bytes(L, 4)};
    check_size(L, keys.n, crypto_box_NONCEBYTES, "n value len invalid: got %d, expected %d!");
    check_size(L, keys.sk, crypto_box_SECRETKEYBYTES, "sk value len invalid: got %d, expected %d!");
    check_size(L, keys.pk, crypto_box_PUBLICKEYBYTES, "pk value len invalid: got %d, expected %d!");
    return keys;
}

constexpr long long kBoxMessageLimit = 4294967279LL;  // 2^32 - 1 - 16
constexpr long long kBoxLimit = 4294967263LL;         // 2^32 - 1 - 32

int sm_crypto_box_easy(lua_State* L) {
    std::string_view m = check_bytes(L, 1);
    if (static_cast<long long>(m.size()) > kBoxMessageLimit) {
        binding::raisef(L, "m value len invalid: got %d, expected < %d!", m.size(), kBoxMessageLimit);
    }
    BoxKeys keys = check_box_keys(L);
    SecretBuffer box = allocate_output(L, m.size() + crypto_box_MACBYTES);
    check_result(
        L, crypto_box_easy(box.data(), bytes_of(m), m.size(), bytes_of(keys.n), bytes_of(keys.pk), bytes_of(keys.sk)),
        "crypto_box_easy error: %d");
    binding::push_bytes(L, box.data(), box.size());
    return 1;
}

int sm_crypto_box_open_easy(lua_State* L) {
    std::string_view c = check_bytes(L, 1);
    if (static_cast<long long>(c.size()) > kBoxLimit) {
        binding::raisef(L, "c value len invalid: got %d, expected < %d!", c.size(), kBoxLimit);
    }
    BoxKeys keys = check_box_keys(L);
    SecretBuffer message = allocate_output(L, c.size());
    check_result(L,
                 crypto_box_open_easy(message.data(), bytes_of(c), c.size(), bytes_of(keys.n), bytes_of(keys.pk),
                                      bytes_of(keys.sk)),
                 "crypto_box_open_easy error: %d");
    binding::push_bytes(L, message.data(), c.size() - crypto_box_MACBYTES);
    return 1;
}

// sodium_init picks libsodium's implementations and seeds its generator: run at the first
// function that needs it rather than at open, which every start of kvx paid.
template <lua_CFunction F> int with_sodium(lua_State* L) {
    static const int ready = sodium_init();  // a failure shows in the function's own result
    (void)ready;
    return F(L);
}

const binding::Function sm_functions[] = {
    binding::function<sm_des3_mac>("des3_mac"),
    binding::function<sm_des3_enc>("des3_enc"),
    binding::function<sm_des3_dec>("des3_dec"),
    binding::function<protect_command>("sm_encode"),
    binding::function<unwrap_response>("sm_decode"),
    binding::function<sm_gen_random>("gen_random"),
    binding::function<ask_keys>("sm_ask_keys"),
    binding::function<sm_aes_enc_block>("aes_enc_block"),
    binding::function<sm_aes_dec_block>("aes_dec_block"),
    binding::function<sm_aes_enc_cbc>("aes_enc_cbc"),
    binding::function<sm_aes_dec_cbc>("aes_dec_cbc"),
    binding::function<with_sodium<sm_crypto_scalarmult_curve25519>>("crypto_scalarmult_curve25519"),
    binding::function<with_sodium<sm_crypto_scalarmult_curve25519>>("crypto_scalarmult_curve25519_base"),
    binding::function<with_sodium<sm_crypto_sign_ed25519_detached>>("crypto_sign_ed25519_detached"),
    binding::function<with_sodium<sm_crypto_sign_ed25519>>("crypto_sign_ed25519"),
    binding::function<with_sodium<sm_crypto_sign_ed25519_sk_to_curve25519>>("crypto_sign_ed25519_sk_to_curve25519"),
    binding::function<with_sodium<sm_crypto_sign_ed25519_pk_to_curve25519>>("crypto_sign_ed25519_pk_to_curve25519"),
    binding::function<with_sodium<sm_crypto_sign_ed25519_keypair>>("crypto_sign_ed25519_seed_keypair"),
    binding::function<with_sodium<sm_crypto_sign_ed25519_keypair>>("crypto_sign_ed25519_keypair"),
    binding::function<with_sodium<sm_crypto_sign_ed25519_open>>("crypto_sign_ed25519_open"),
    binding::function<with_sodium<sm_crypto_sign_ed25519_verify_detached>>("crypto_sign_ed25519_verify_detached"),
    binding::function<with_sodium<sm_crypto_core_hsalsa20>>("crypto_core_hsalsa20"),
    binding::function<with_sodium<sm_crypto_box_easy>>("crypto_box_easy"),
    binding::function<with_sodium<sm_crypto_box_open_easy>>("crypto_box_open_easy"),
    binding::function<with_sodium<sm_randombytes>>("randombytes"),
};

}  // namespace
}  // namespace kvx::sm

int luaopen_sm(lua_State* L) {
    kvx::binding::open_library(L, "sm", kvx::sm::sm_functions);
    return 1;
}
