#include "libex/sm/secure_messaging.h"

#include <sodium.h>

#include "crypto/secret.h"

#include <cstring>
#include <optional>

#include "services/iso9797.h"
#include "libex/sm/tlv.h"
#include "log/sm_log.h"

namespace kvx::sm {

namespace {

constexpr uint8_t kTagEncrypted = 0x87;
constexpr uint8_t kTagEncObject = 0x86;
constexpr uint8_t kTagPlain = 0x81;
constexpr uint8_t kTagPlainObject = 0x80;
constexpr uint8_t kTagMac = 0x8E;

// Nonce block, then CLA' INS P1 P2 00 00 00 00 with the logical-channel bits of CLA cleared
// and the two secure-messaging bits set: the first 16 bytes of every MAC input.
std::vector<uint8_t> mac_input_start(const uint8_t* nonce, const uint8_t* apdu) {
    std::vector<uint8_t> input(nonce, nonce + 8);
    input.push_back(static_cast<uint8_t>((apdu[0] & 0xFC) | 0x0C));
    input.insert(input.end(), apdu + 1, apdu + 4);
    input.resize(16, 0x00);
    return input;
}

void append_zero_padded(std::vector<uint8_t>* input, const uint8_t* object, size_t length) {
    input->insert(input->end(), object, object + length);
    input->resize((input->size() + 7) / 8 * 8, 0x00);
}

uint8_t protected_le(unsigned le) {
    if (le == 0) return 0x00;
    if (le >= 234) return 0xFF;
    return static_cast<uint8_t>(le + 21);
}

// Buffer addresses are logged whole, at least 8 digits wide: a 64-bit address is never cut.
unsigned long address(const void* pointer) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pointer)); }

void log_hex_line(const uint8_t* bytes, size_t count) {
    sm_log_hex(bytes, count);
    sm_log_printf("\n");
}

}  // namespace

std::optional<CommandApdu> parse_command(iso9797::ByteView apdu) {
    if (apdu.size < 5) return std::nullopt;
    CommandApdu command;
    command.header = apdu.data;
    command.le = apdu.data[4];
    if (apdu.size > 5) {
        const size_t lc = apdu.data[4];
        // Fewer data bytes than Lc announces: nothing sensible to encipher.
        if (apdu.size < lc + 5) return std::nullopt;
        command.data = iso9797::ByteView(apdu.data + 5, lc);
        command.le = apdu.size == lc + 6 ? apdu.data[apdu.size - 1] : 0;
    }
    return command;
}

std::optional<std::vector<uint8_t>> securemessaging_encode(const SmKeys& keys, const uint8_t nonce[8],
                                                           const CommandApdu& command) {
    if (command.data.size > kSmMaxCommandData) return std::nullopt;

    std::vector<uint8_t> mac_input = mac_input_start(nonce, command.header);
    SecretBuffer cryptogram = iso9797::encrypt_padded(keys.enc, command.data);
    if (!cryptogram) return std::nullopt;
    const size_t padded = cryptogram.size();

    std::vector<uint8_t> object = {kTagEncrypted, static_cast<uint8_t>(padded + 1), 0x01};
    object.insert(object.end(), cryptogram.data(), cryptogram.data() + padded);
    append_zero_padded(&mac_input, object.data(), object.size());
    std::optional<iso9797::Mac> mac =
        iso9797::retail_mac(keys.mac, iso9797::ByteView(mac_input.data(), mac_input.size()));
    if (!mac) return std::nullopt;

    std::vector<uint8_t> out;
    out.reserve(padded + 19);
    out.insert(out.end(), mac_input.begin() + 8, mac_input.begin() + 12);  // CLA' INS P1 P2
    out.push_back(static_cast<uint8_t>(padded + 13));
    out.insert(out.end(), object.begin(), object.end());
    out.push_back(kTagMac);
    out.push_back(0x08);
    out.insert(out.end(), mac->begin(), mac->end());
    out.push_back(protected_le(command.le));
    return out;
}

namespace {

// The response's data objects, after their structure was checked.
struct ResponseObjects {
    const uint8_t* tlv;
    size_t length;
};

// The payload object: 0x87 (enciphered) or 0x81 (plain) are used; 0x86 and 0x80 are recognised
// but carry nothing to return. Every tag looked for and not found is logged.
bool find_payload(const ResponseObjects& objects, TlvObject* payload, uint8_t* tag) {
    struct Candidate {
        uint8_t tag;
        const char* missing;
    };
    static const Candidate candidates[] = {
        {kTagEncrypted, "securemessaging_decode: not a 0x87 pbEncMACed\n"},
        {kTagEncObject, "securemessaging_decode: not a 0x86 pbEncObject\n"},
        {kTagPlain, "securemessaging_decode: not a 0x81 pbPlainMACed\n"},
        {kTagPlainObject, "securemessaging_decode: not a 0x80 pbPlainObject\n"},
    };
    *tag = 0;
    for (const Candidate& candidate : candidates) {
        if (TLV_Extract(objects.tlv, candidate.tag, objects.length, payload)) {
            *tag = candidate.tag;
            break;
        }
        sm_log_printf("%s", candidate.missing);
    }
    if (*tag == 0) sm_log_printf("securemessaging_decode(): data to parse is not valid\n");
    if (*tag != kTagEncrypted && *tag != kTagPlain) {
        sm_log_printf("securemessaging_decode(): unable to find payload!\n");
        return false;
    }
    return true;
}

// Checks the 0x8E object, when there is one, against the MAC over nonce block, header block and
// payload object. False only when the MAC cannot be computed; *mac_ok tells the outcome.
bool verify_mac(const iso9797::Des3Key& mac_key, const uint8_t* nonce, const uint8_t* header,
                const ResponseObjects& objects, const TlvObject& payload, bool* mac_ok) {
    *mac_ok = true;
    TlvObject mac_object;
    if (!TLV_Extract(objects.tlv, kTagMac, objects.length, &mac_object)) return true;
    const uint8_t* card_mac = objects.tlv + mac_object.value_offset;
    sm_log_printf("MAC: verifying following MAC:\n");
    log_hex_line(card_mac, mac_object.value_length);
    sm_log_printf("MAC: adding the nonce block...\n");
    log_hex_line(nonce, 8);
    sm_log_printf("MAC: adding the APDU's header block...\n");
    std::vector<uint8_t> mac_input = mac_input_start(nonce, header);
    const uint8_t* object = objects.tlv + payload.value_offset - payload.header_length;
    const size_t object_length = payload.header_length + payload.value_length;
    sm_log_printf("MAC: adding response data object: %d\n", static_cast<int>(object_length));
    log_hex_line(object, object_length);
    append_zero_padded(&mac_input, object, object_length);
    sm_log_printf("MAC: MACing...\n");
    std::optional<iso9797::Mac> mac =
        iso9797::retail_mac(mac_key, iso9797::ByteView(mac_input.data(), mac_input.size()));
    if (!mac) return false;
    sm_log_printf("MAC: MAC value:\n");
    log_hex_line(mac->data(), mac->size());
    // A MAC object shorter than 8 bytes cannot match: it is a mismatch, not a longer read.
    *mac_ok = mac_object.value_length >= 8 && sodium_memcmp(card_mac, mac->data(), 8) == 0;
    return true;
}

// The payload's data: deciphered from a 0x87 object (its first value byte is the padding-content
// indicator), as it stands from a 0x81 one. Empty when it cannot be deciphered.
SecretBuffer payload_data(const iso9797::Des3Key& enc_key, const ResponseObjects& objects, const TlvObject& payload,
                          uint8_t tag) {
    const uint8_t* value = objects.tlv + payload.value_offset;
    if (tag != kTagEncrypted) {
        sm_log_printf("DECRYPT: data was not ecrypted, returning plaintex: %d \n",
                      static_cast<int>(payload.value_length));
        log_hex_line(value, payload.value_length);
        SecretBuffer data(payload.value_length);
        if (data && payload.value_length) std::memcpy(data.data(), value, payload.value_length);
        return data;
    }
    const size_t length = payload.value_length > 0 ? payload.value_length - 1 : 0;
    const uint8_t* cryptogram = payload.value_length > 0 ? value + 1 : value;
    sm_log_printf("DECRYPT: decrypting data: 0x%08lX %d\n", address(cryptogram), static_cast<int>(length));
    log_hex_line(cryptogram, length);
    SecretBuffer plain = iso9797::decrypt_padded(enc_key, iso9797::ByteView(cryptogram, length));
    sm_log_printf("DECRYPT: decrypted data: pbOutContents=0x%08lX, %d\n", address(plain.data()),
                  static_cast<int>(plain.size()));
    return plain;
}

}  // namespace

std::optional<SmDecoded> securemessaging_decode(const SmKeys& keys, const uint8_t nonce[8], const uint8_t header[4],
                                                iso9797::ByteView response) {
    if (response.size < 4 || !TLV_Check(response.data, response.size - 2)) {
        sm_log_printf("the data block is not a valid TLV structure!\n");
        return std::nullopt;
    }
    const ResponseObjects objects{response.data, response.size - 2};  // SW1 SW2 end the response
    TlvObject payload;
    uint8_t tag = 0;
    if (!find_payload(objects, &payload, &tag)) return std::nullopt;
    SmDecoded decoded;
    if (!verify_mac(keys.mac, nonce, header, objects, payload, &decoded.mac_ok)) return std::nullopt;
    decoded.data = payload_data(keys.enc, objects, payload, tag);
    if (!decoded.data) return std::nullopt;
    sm_log_printf("securemessaging_decode(): returning 0x%08lX\n", address(decoded.data.data()));
    return decoded;
}

}  // namespace kvx::sm
