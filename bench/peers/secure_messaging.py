# The secure-messaging exchange of bench/log_off.cpp written on Cryptodome: a command with
# 200 data bytes protected, and the answer that carries its 0x87 and 0x8E objects unwrapped.
import hmac

from Cryptodome.Cipher import DES, DES3

ENC = bytes.fromhex("0123456789ABCDEFFEDCBA987654321089ABCDEF01234567")
MAC = bytes.fromhex("0F1E2D3C4B5A69788796A5B4C3D2E1F00F1E2D3C4B5A6978")
NONCE = bytes.fromhex("0000000000001234")
HEADER = bytes.fromhex("0CD60000")
DATA = bytes((i * 7 + 1) & 0xFF for i in range(200))
APDU = HEADER + bytes([len(DATA)]) + DATA
ZERO_IV = bytes(8)


def retail_mac(data):
    data += bytes(-len(data) % 8)
    chain = DES.new(MAC[:8], DES.MODE_CBC, iv=ZERO_IV).encrypt(data)[-8:]
    chain = DES.new(MAC[8:16], DES.MODE_ECB).decrypt(chain)
    return DES.new(MAC[16:], DES.MODE_ECB).encrypt(chain)


def mac_input(data_object):
    header = NONCE + bytes([HEADER[0] & 0xFC | 0x0C]) + HEADER[1:4]
    return header + bytes(16 - len(header)) + data_object


def encode(data):
    padded = data + b"\x80"
    padded += bytes(-len(padded) % 8)
    cipher = DES3.new(ENC, DES3.MODE_CBC, iv=ZERO_IV).encrypt(padded)
    data_object = bytes([0x87, len(cipher) + 1, 0x01]) + cipher
    mac = retail_mac(mac_input(data_object))
    head = bytes([HEADER[0] & 0xFC | 0x0C]) + HEADER[1:4] + bytes([len(cipher) + 13])
    return head + data_object + b"\x8e\x08" + mac + b"\x00"


def decode(answer):
    end = len(answer) - 2
    at, payload, card_mac = 0, None, None
    while at + 1 < end:
        length, head = answer[at + 1], 2
        if length == 0xFF:
            length, head = answer[at + 2] << 8 | answer[at + 3], 4
        if at + head + length > end:
            return None
        if answer[at] == 0x87 and payload is None:
            payload = (at, head, length)
        if answer[at] == 0x8E and card_mac is None and length >= 8:
            card_mac = answer[at + head:at + head + 8]
        at += head + length
    start, head, length = payload
    mac_ok = True
    if card_mac is not None:
        mac_ok = hmac.compare_digest(retail_mac(mac_input(answer[start:start + head + length])), card_mac)
    data = DES3.new(ENC, DES3.MODE_CBC, iv=ZERO_IV).decrypt(answer[start + head + 1:start + head + length])
    indicator = data.rfind(b"\x80")
    return (data[:indicator] if indicator >= 0 else data), mac_ok


COMMAND = encode(DATA)
ANSWER = COMMAND[5:-1] + b"\x90\x00"
assert decode(ANSWER) == (DATA, True)


def exchange():
    encode(DATA)
    decode(ANSWER)


if __name__ == "__main__":
    print(COMMAND.hex().upper())
