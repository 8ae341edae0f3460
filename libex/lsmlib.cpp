// The sm script library: 3DES with ISO/IEC 9797-1 padding and MAC, AES blocks and CBC, secure
// messaging of APDUs, and libsodium's curve, signature and box functions.
// Every failed check raises a script error with the library's own message.
#include "services/iso9797.h"
#include "libex/binding.h"
#include "libex/libraries.h"
#include "libex/sm/aes.h"
#include "libex/sm/curves.h"
#include "libex/sm/secure_messaging.h"
#include "libex/sm/sm_keys.h"
#include "platform/random.h"

#include "crypto/secret.h"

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

iso9797::Des3Key check_des3_key(lua_State* L) {
    std::string_view key = check_bytes(L, 1);
    if (key.size() != iso9797::kKeySize) raise(L, "des3 key MUST be 24 bytes!");
    return iso9797::Des3Key(bytes_of(key));
}

AesKey check_aes_key(lua_State* L) {
    std::optional<AesKey> key = AesKey::of(check_bytes(L, 1));
    if (!key) raise(L, "AES key MUST be 16, 24 or 32 bytes!");
    return *key;
}

// The IV argument at index 3: none or nil means sixteen zero bytes.
AesBlock check_aes_iv(lua_State* L) {
    bool present = false;
    std::string_view given = binding::opt_bytes(L, 3, &present);
    AesBlock iv{};
    if (!present) return iv;
    if (given.size() != iv.size()) raise(L, "AES IV MUST be 16 bytes!");
    std::memcpy(iv.data(), given.data(), iv.size());
    return iv;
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

int aes_block(lua_State* L, AesDirection direction) {
    AesKey key = check_aes_key(L);
    std::string_view block = check_bytes(L, 2);
    if (block.size() != kAesBlockSize) {
        raise(L, direction == AesDirection::Encrypt ? "AES Plain Text block MUST be 16 bytes!"
                                                    : "AES Cipher Text block MUST be 16 bytes!");
    }
    uint8_t out[kAesBlockSize];
    sm::aes_block(key, bytes_of(block), out, direction);
    binding::push_bytes(L, out, sizeof out);
    wipe(out, sizeof out);
    return 1;
}

int sm_aes_enc_block(lua_State* L) { return aes_block(L, AesDirection::Encrypt); }
int sm_aes_dec_block(lua_State* L) { return aes_block(L, AesDirection::Decrypt); }

int sm_aes_enc_cbc(lua_State* L) {
    AesKey key = check_aes_key(L);
    std::string_view data = check_bytes(L, 2);
    AesBlock iv = check_aes_iv(L);
    bool nopad = binding::opt_flag(L, 4);
    if (nopad && data.size() % kAesBlockSize != 0) {
        raise(L, "Plain text must be multiple of 16 if no padding is being applied!");
    }
    SecretBuffer out = aes_cbc_encrypt(key, data, iv, !nopad);
    if (!out) raise(L, "sm_aes_enc_cbc: memory error");
    binding::push_bytes(L, out.data(), out.size());
    return 1;
}

int sm_aes_dec_cbc(lua_State* L) {
    AesKey key = check_aes_key(L);
    std::string_view data = check_bytes(L, 2);
    if (data.size() % kAesBlockSize != 0) raise(L, "AES Cipher Text block MUST multiple of 16 bytes!");
    AesBlock iv = check_aes_iv(L);
    bool nounpad = binding::opt_flag(L, 4);
    AesDecrypted result = aes_cbc_decrypt(key, data, iv, !nounpad);
    if (result.failure == AesFailure::Memory) raise(L, "sm_aes_dec_cbc: memory error");
    if (result.failure == AesFailure::Padding) raise(L, "AES decrypt error (padding)!");
    binding::push_bytes(L, result.plain.data(), result.plain.size());
    return 1;
}

// Secure messaging.

// Keys, nonce and command header have fixed sizes; a MAC key left out is the ENC key.
struct SmArguments {
    std::string_view nonce, enc_key, mac_key;
    bool sizes_ok(size_t apdu_size, size_t apdu_minimum) const {
        return enc_key.size() == iso9797::kKeySize && mac_key.size() == iso9797::kKeySize &&
               apdu_size >= apdu_minimum && nonce.size() == 8;
    }
    SmKeys keys() const { return {iso9797::Des3Key(bytes_of(enc_key)), iso9797::Des3Key(bytes_of(mac_key))}; }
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
    std::optional<CommandApdu> command = parse_command(apdu);
    std::optional<std::vector<uint8_t>> out;
    if (command) out = securemessaging_encode(args.keys(), bytes_of(args.nonce), *command);
    if (!out) raise(L, "invalid APDU specified");
    binding::push_bytes(L, out->data(), out->size());
    return 1;
}

int unwrap_response(lua_State* L) {
    std::string_view response = check_bytes(L, 1);
    std::string_view apdu = check_bytes(L, 2);
    SmArguments args = check_sm_arguments(L, 3);
    if (!args.sizes_ok(apdu.size(), 4)) raise(L, "invalid length in a parameter");
    std::optional<SmDecoded> decoded =
        securemessaging_decode(args.keys(), bytes_of(args.nonce), bytes_of(apdu), response);
    if (!decoded) {
        lua_pushvalue(L, 1);
        lua_pushboolean(L, 0);
        lua_pushboolean(L, 0);
        return 3;
    }
    binding::push_bytes(L, decoded->data.data(), decoded->data.size());
    lua_pushboolean(L, 1);
    lua_pushboolean(L, decoded->mac_ok);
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
    sodium_random_bytes(buffer.data(), count);
    binding::push_bytes(L, buffer.data(), count);
    return 1;
}

int sm_crypto_scalarmult_curve25519(lua_State* L) {
    std::string_view n = check_bytes(L, 1);
    bool has_p = false;
    std::string_view p = binding::opt_bytes(L, 2, &has_p);
    check_size(L, n, kCurve25519ScalarBytes, "n value len invalid: got %d, expected %d!");
    if (has_p) check_size(L, p, kCurve25519Bytes, "p value len invalid: got %d, expected %d!");
    SecretBuffer q = allocate_output(L, kCurve25519Bytes);
    check_result(L, curve25519_scalarmult(q.data(), bytes_of(n), has_p ? bytes_of(p) : nullptr),
                 has_p ? "crypto_scalarmult_curve25519 error: %d" : "crypto_scalarmult_curve25519_base error: %d");
    binding::push_bytes(L, q.data(), q.size());
    return 1;
}

int sm_crypto_sign_ed25519_detached(lua_State* L) {
    std::string_view m = check_bytes(L, 1);
    std::string_view sk = check_bytes(L, 2);
    check_size(L, sk, kEd25519SecretKeyBytes, "sk value len invalid: got %d, expected %d!");
    uint8_t sig[kEd25519SignatureBytes];
    unsigned long long sig_length = 0;
    check_result(L, ed25519_sign_detached(sig, &sig_length, m, bytes_of(sk)), "crypto_sign_ed25519_detached error: %d");
    binding::push_bytes(L, sig, static_cast<size_t>(sig_length));
    return 1;
}

int sm_crypto_sign_ed25519(lua_State* L) {
    std::string_view m = check_bytes(L, 1);
    std::string_view sk = check_bytes(L, 2);
    check_size(L, sk, kEd25519SecretKeyBytes, "sk value len invalid: got %d, expected %d!");
    SecretBuffer signed_message = allocate_output(L, m.size() + kEd25519SignatureBytes);
    unsigned long long length = 0;
    check_result(L, ed25519_sign(signed_message.data(), &length, m, bytes_of(sk)), "crypto_sign_ed25519 error: %d");
    binding::push_bytes(L, signed_message.data(), static_cast<size_t>(length));
    return 1;
}

int sm_crypto_sign_ed25519_open(lua_State* L) {
    std::string_view sm = check_bytes(L, 1);
    std::string_view pk = check_bytes(L, 2);
    if (sm.size() < kEd25519SignatureBytes) {
        binding::raisef(L, "sm value len invalid: got %d, expected >= %d!", sm.size(), kEd25519SignatureBytes);
    }
    check_size(L, pk, kEd25519PublicKeyBytes, "pk value len invalid: got %d, expected %d!");
    SecretBuffer message = allocate_output(L, sm.size());
    unsigned long long length = 0;
    check_result(L, ed25519_open(message.data(), &length, sm, bytes_of(pk)), "lua_crypto_sign_ed25519_open error: %d");
    binding::push_bytes(L, message.data(), static_cast<size_t>(length));
    return 1;
}

int sm_crypto_sign_ed25519_verify_detached(lua_State* L) {
    std::string_view sig = check_bytes(L, 1);
    std::string_view m = check_bytes(L, 2);
    std::string_view pk = check_bytes(L, 3);
    check_size(L, sig, kEd25519SignatureBytes, "s value len invalid: got %d, expected >= %d!");
    check_size(L, pk, kEd25519PublicKeyBytes, "pk value len invalid: got %d, expected %d!");
    check_result(L, ed25519_verify_detached(bytes_of(sig), m, bytes_of(pk)),
                 "crypto_sign_ed25519_verify_detached error: %d");
    lua_pushboolean(L, 1);
    return 1;
}

int sm_crypto_sign_ed25519_sk_to_curve25519(lua_State* L) {
    std::string_view sk = check_bytes(L, 1);
    check_size(L, sk, kEd25519SecretKeyBytes, "ed25519_sk value len invalid: got %d, expected %d!");
    SecretBuffer out = allocate_output(L, kCurve25519Bytes);
    check_result(L, ed25519_sk_to_curve25519(out.data(), bytes_of(sk)),
                 "crypto_sign_ed25519_sk_to_curve25519 error: %d");
    binding::push_bytes(L, out.data(), out.size());
    return 1;
}

int sm_crypto_sign_ed25519_pk_to_curve25519(lua_State* L) {
    std::string_view pk = check_bytes(L, 1);
    check_size(L, pk, kEd25519PublicKeyBytes, "ed25519_pk value len invalid: got %d, expected %d!");
    uint8_t out[kCurve25519Bytes];
    check_result(L, ed25519_pk_to_curve25519(out, bytes_of(pk)), "crypto_sign_ed25519_pk_to_curve25519 error: %d");
    binding::push_bytes(L, out, sizeof out);
    return 1;
}

int sm_crypto_sign_ed25519_keypair(lua_State* L) {
    bool has_seed = false;
    std::string_view seed = binding::opt_bytes(L, 1, &has_seed);
    if (has_seed) check_size(L, seed, kEd25519SeedBytes, "seed value len invalid: got %d, expected %d!");
    uint8_t pk[kEd25519PublicKeyBytes];
    SecretBuffer sk = allocate_output(L, kEd25519SecretKeyBytes);
    check_result(L, ed25519_keypair(pk, sk.data(), has_seed ? bytes_of(seed) : nullptr),
                 has_seed ? "crypto_sign_ed25519_seed_keypair error: %d" : "crypto_sign_ed25519_keypair error: %d");
    binding::push_bytes(L, pk, sizeof pk);
    binding::push_bytes(L, sk.data(), sk.size());
    return 2;
}

int sm_crypto_core_hsalsa20(lua_State* L) {
    std::string_view in = check_bytes(L, 1);
    std::string_view k = check_bytes(L, 2);
    bool has_c = false;
    std::string_view c = binding::opt_bytes(L, 3, &has_c);
    check_size(L, in, kHsalsa20InputBytes, "in value len invalid: got %d, expected %d!");
    check_size(L, k, kHsalsa20KeyBytes, "k value len invalid: got %d, expected %d!");
    if (has_c) check_size(L, c, kHsalsa20ConstBytes, "c value len invalid: got %d, expected %d!");
    SecretBuffer out = allocate_output(L, kHsalsa20OutputBytes);
    check_result(L, hsalsa20(out.data(), bytes_of(in), bytes_of(k), has_c ? bytes_of(c) : nullptr),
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
    check_size(L, keys.n, kBoxNonceBytes, "n value len invalid: got %d, expected %d!");
    check_size(L, keys.sk, kBoxSecretKeyBytes, "sk value len invalid: got %d, expected %d!");
    check_size(L, keys.pk, kBoxPublicKeyBytes, "pk value len invalid: got %d, expected %d!");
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
    SecretBuffer box = allocate_output(L, m.size() + kBoxMacBytes);
    check_result(L, box_easy(box.data(), m, bytes_of(keys.n), bytes_of(keys.pk), bytes_of(keys.sk)),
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
    check_result(L, box_open_easy(message.data(), c, bytes_of(keys.n), bytes_of(keys.pk), bytes_of(keys.sk)),
                 "crypto_box_open_easy error: %d");
    binding::push_bytes(L, message.data(), c.size() - kBoxMacBytes);
    return 1;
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
    binding::function<sm_crypto_scalarmult_curve25519>("crypto_scalarmult_curve25519"),
    binding::function<sm_crypto_scalarmult_curve25519>("crypto_scalarmult_curve25519_base"),
    binding::function<sm_crypto_sign_ed25519_detached>("crypto_sign_ed25519_detached"),
    binding::function<sm_crypto_sign_ed25519>("crypto_sign_ed25519"),
    binding::function<sm_crypto_sign_ed25519_sk_to_curve25519>("crypto_sign_ed25519_sk_to_curve25519"),
    binding::function<sm_crypto_sign_ed25519_pk_to_curve25519>("crypto_sign_ed25519_pk_to_curve25519"),
    binding::function<sm_crypto_sign_ed25519_keypair>("crypto_sign_ed25519_seed_keypair"),
    binding::function<sm_crypto_sign_ed25519_keypair>("crypto_sign_ed25519_keypair"),
    binding::function<sm_crypto_sign_ed25519_open>("crypto_sign_ed25519_open"),
    binding::function<sm_crypto_sign_ed25519_verify_detached>("crypto_sign_ed25519_verify_detached"),
    binding::function<sm_crypto_core_hsalsa20>("crypto_core_hsalsa20"),
    binding::function<sm_crypto_box_easy>("crypto_box_easy"),
    binding::function<sm_crypto_box_open_easy>("crypto_box_open_easy"),
    binding::function<sm_randombytes>("randombytes"),
};

}  // namespace
}  // namespace kvx::sm

int luaopen_sm(lua_State* L) {
    kvx::binding::open_library(L, "sm", kvx::sm::sm_functions);
    return 1;
}
