#include "simreader/secure_card.h"

#include "crypto/secret.h"
#include "crypto/triple_des.h"

#include <sodium/utils.h>

#include <cstring>

namespace kvx::simreader {
namespace {

constexpr size_t kBlock = 8;
constexpr uint8_t kTagCryptogram = 0x87;
constexpr uint8_t kTagPlain = 0x81;
constexpr uint8_t kTagMac = 0x8E;

const Bytes kWrongObjects = {0x69, 0x88};

struct Object {
    uint8_t tag;
    size_t start;   // of the tag
    size_t header;  // 2, or 4 in the 0xFF length form
    size_t length;
};

// The objects of a command's data field; false when one runs past the end.
bool split_objects(const uint8_t* data, size_t size, std::vector<Object>* objects) {
    size_t j = 0;
    while (j < size) {
        if (j + 2 > size) return false;
        Object object{data[j], j, 2, data[j + 1]};
        if (object.length == 0xFF) {
            if (j + 4 > size) return false;
            object.header = 4;
            object.length = size_t{data[j + 2]} << 8 | data[j + 3];
        }
        if (object.length > size - j - object.header) return false;
        objects->push_back(object);
        j += object.header + object.length;
    }
    return true;
}

// ISO/IEC 9797-1 MAC algorithm 3: single-DES CBC-MAC under K1, then decrypt under K2 and
// encrypt under K3. data is a whole number of blocks.
void retail_mac(const Bytes& key, Bytes data, uint8_t mac[kBlock]) {
    // A 3DES key made of one DES key three times is single DES under that key.
    uint8_t single[3][24];
    for (int k = 0; k < 3; ++k) {
        for (int copy = 0; copy < 3; ++copy) std::memcpy(single[k] + 8 * copy, key.data() + 8 * k, 8);
    }
    TripleDes_cbc(data.size(), data.data(), single[0], CipherDirection::Encrypt);
    std::memcpy(mac, data.data() + data.size() - kBlock, kBlock);
    TripleDes_cbc(kBlock, mac, single[1], CipherDirection::Decrypt);
    TripleDes_cbc(kBlock, mac, single[2], CipherDirection::Encrypt);
    wipe(single, sizeof single);
    wipe(data.data(), data.size());
}

// nonce || header block || object, zero-padded to whole blocks.
Bytes mac_input(const uint8_t nonce[8], const uint8_t* command, const uint8_t* object, size_t object_size) {
    Bytes input(nonce, nonce + 8);
    input.insert(input.end(),
                 {static_cast<uint8_t>((command[0] & 0xFC) | 0x0C), command[1], command[2], command[3], 0, 0, 0, 0});
    input.insert(input.end(), object, object + object_size);
    input.resize((input.size() + kBlock - 1) / kBlock * kBlock, 0);
    return input;
}

Bytes protect_answer(const SecureMessagingKeys& keys, const uint8_t nonce[8], const uint8_t* command,
                     const Bytes& answer) {
    Bytes data(answer.begin(), answer.end() - 2);
    Bytes object;
    if (data.empty()) {
        object = {kTagPlain, 0};
    } else {
        data.push_back(0x80);
        data.resize((data.size() + kBlock - 1) / kBlock * kBlock, 0);
        TripleDes_cbc(data.size(), data.data(), keys.enc.data(), CipherDirection::Encrypt);
        size_t length = data.size() + 1;
        object = {kTagCryptogram};
        if (length < 0xFF) {
            object.push_back(static_cast<uint8_t>(length));
        } else {
            object.insert(object.end(), {0xFF, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
        }
        object.push_back(0x01);
        object.insert(object.end(), data.begin(), data.end());
    }
    uint8_t mac[kBlock];
    retail_mac(keys.mac, mac_input(nonce, command, object.data(), object.size()), mac);
    Bytes response = object;
    response.insert(response.end(), {kTagMac, kBlock});
    response.insert(response.end(), mac, mac + kBlock);
    response.insert(response.end(), answer.end() - 2, answer.end());
    return response;
}

}  // namespace

Bytes secure_answer(const SecureMessagingKeys& keys, const uint8_t nonce[8], const uint8_t* command, size_t size,
                    const PlainAnswer& plain_answer) {
    if (size < 5 || size_t{command[4]} + 5 > size || size > size_t{command[4]} + 6) return kWrongObjects;
    const uint8_t* body = command + 5;
    std::vector<Object> objects;
    if (!split_objects(body, command[4], &objects)) return kWrongObjects;
    const Object* payload = nullptr;
    const Object* mac = nullptr;
    for (const Object& object : objects) {
        if ((object.tag == kTagCryptogram || object.tag == kTagPlain) && !payload) {
            payload = &object;
        } else if (object.tag == kTagMac && !mac) {
            mac = &object;
        } else {
            return kWrongObjects;
        }
    }
    if (!mac || mac->length != kBlock) return kWrongObjects;
    uint8_t expected[kBlock];
    const uint8_t* payload_bytes = payload ? body + payload->start : nullptr;
    size_t payload_size = payload ? payload->header + payload->length : 0;
    retail_mac(keys.mac, mac_input(nonce, command, payload_bytes, payload_size), expected);
    if (sodium_memcmp(expected, body + mac->start + mac->header, kBlock) != 0) return kWrongObjects;

    Bytes plain = {static_cast<uint8_t>(command[0] & 0xF3), command[1], command[2], command[3]};
    Bytes data;
    if (payload) {
        const uint8_t* value = body + payload->start + payload->header;
        if (payload->tag == kTagPlain) {
            data.assign(value, value + payload->length);
        } else {
            // Indicator byte, then whole blocks ending in method 2 padding.
            if (payload->length < 1 + kBlock || (payload->length - 1) % kBlock != 0) return kWrongObjects;
            data.assign(value + 1, value + payload->length);
            TripleDes_cbc(data.size(), data.data(), keys.enc.data(), CipherDirection::Decrypt);
            while (!data.empty() && data.back() == 0) data.pop_back();
            if (data.empty() || data.back() != 0x80) return kWrongObjects;
            data.pop_back();
        }
    }
    if (data.size() > 0xFF) return kWrongObjects;
    if (!data.empty()) {
        plain.push_back(static_cast<uint8_t>(data.size()));
        plain.insert(plain.end(), data.begin(), data.end());
    }
    // Le' was Le + 21, or FF for 234 and more; 0 for none (or 256).
    if (size == size_t{command[4]} + 6) {
        uint8_t le = command[size - 1];
        if (le == 0xFF)
            plain.push_back(0x00);
        else if (le > 21)
            plain.push_back(static_cast<uint8_t>(le - 21));
    }
    Bytes answer = plain_answer(plain);
    // The plain command may have carried a PIN.
    wipe(plain.data(), plain.size());
    wipe(data.data(), data.size());
    return protect_answer(keys, nonce, command, answer);
}

}  // namespace kvx::simreader
