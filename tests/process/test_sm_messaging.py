"""sm_encode and sm_decode against an independent computation with Python's Cryptodome."""
import os
import re
import unittest

import kvxtest as peers
from kvxtest import KvxTestCase, build_key, lua_bytes


def header_block(apdu):
    return bytes([(apdu[0] & 0xFC) | 0x0C]) + apdu[1:4] + bytes(4)


def protect(apdu, nonce, enc_key, mac_key):
    """The protected command: 0x87 cryptogram, 0x8E retail MAC, Le'."""
    if len(apdu) == 5:
        lc, le = 0, apdu[4]
    else:
        lc = apdu[4]
        le = apdu[-1] if len(apdu) == lc + 6 else 0
    cryptogram = peers.des3_cbc(enc_key, peers.iso_pad(apdu[5:5 + lc], 8))
    obj = bytes([0x87, len(cryptogram) + 1, 0x01]) + cryptogram
    mac = peers.retail_mac(mac_key, nonce + header_block(apdu) + obj)
    le2 = 0 if le == 0 else 0xFF if le >= 234 else le + 21
    return header_block(apdu)[:4] + bytes([len(obj) + 10]) + obj + b"\x8e\x08" + mac + bytes([le2])


def tlv(tag, value, extended=False):
    if extended or len(value) > 254:
        return bytes([tag, 0xFF]) + len(value).to_bytes(2, "big") + value
    return bytes([tag, len(value)]) + value


def mac_object(obj, apdu, nonce, mac_key):
    return tlv(0x8E, peers.retail_mac(mac_key, nonce + header_block(apdu) + obj))


class SmMessagingAgainstCryptodome(KvxTestCase):
    def run_lines(self, lines):
        rc, out, err = self.run_code('dofile(os.getenv("KVX_TESTLIB"))\n' + "\n".join(lines) + "\n")
        self.assertEqual((rc, err), (0, b""))
        return out.decode().split("\n")[:-1]

    def test_sm_encode_matches_the_reference(self):
        k1, k2, k3 = os.urandom(8), os.urandom(8), os.urandom(8)
        enc, mac = k1 + k2 + k3, k3 + k1 + k2
        zero_key = bytes(4) + os.urandom(12) + bytes(4) + os.urandom(4)
        nonce = os.urandom(8)
        apdus = [
            bytes.fromhex("00B0000000"),              # no data, Le 0
            bytes.fromhex("00B0000010"),              # no data, Le 0x10
            bytes.fromhex("00B00000F0"),              # no data, Le 0xF0
            bytes.fromhex("00B00000E9"),              # Le 233: the largest that grows by 21
            bytes.fromhex("00B00000EA"),
            bytes.fromhex("00B000000010"),            # Lc 0 then Le
            bytes.fromhex("00A40400023F00"),          # data, no Le
            bytes.fromhex("00A40400023F0000"),        # data, Le 0
            bytes.fromhex("00A40400023F0010"),        # data, Le 0x10
            bytes.fromhex("00A40400023F00F0"),        # data, Le 0xF0
            bytes.fromhex("00D6000002AABB0102"),      # bytes after the data are ignored
            bytes.fromhex("03A40400023F00"),          # logical channel 3
            bytes.fromhex("80CA9F7F00"),              # proprietary class
            bytes.fromhex("8FCA9F7F0103"),            # both
        ]
        for length in (1, 7, 8, 9, 16, 200, 231, 232, 239):
            apdus.append(bytes([0x00, 0xD6, 0x00, 0x00, length]) + os.urandom(length) + b"\x00")
        lines, expected = [], []
        for apdu in apdus:
            a = lua_bytes(apdu)
            lines.append(f"print(hex(sm.sm_encode({a}, {lua_bytes(nonce)}, {lua_bytes(enc)}, {lua_bytes(mac)})))")
            expected.append(protect(apdu, nonce, enc, mac))
            # Without a MAC key the ENC key serves as both, also one with zero bytes.
            lines.append(f"print(hex(sm.sm_encode({a}, {lua_bytes(nonce)}, {lua_bytes(zero_key)})))")
            expected.append(protect(apdu, nonce, zero_key, zero_key))
        self.assertEqual([bytes.fromhex(x) for x in self.run_lines(lines)], expected)

    def test_sm_encode_example_command(self):
        key = bytes.fromhex("0123456789ABCDEFFEDCBA98765432100123456789ABCDEF")
        out = self.run_lines([f'print(hex(sm.sm_encode(unhex("00A40400023F00"), string.rep("\\0", 8), {lua_bytes(key)})))'])
        command = bytes.fromhex(out[0])
        self.assertEqual(len(command), 27)
        self.assertEqual(command[:8], bytes.fromhex("0CA4040015870901"))
        self.assertEqual(command[-1], 0)

    def test_sm_decode_of_card_answers(self):
        k1, k2 = os.urandom(8), os.urandom(8)
        enc, mac = os.urandom(8) + k1 + k2, k1 + k2 + k1
        nonce = os.urandom(8)
        apdu = bytes.fromhex("83B0000000")  # the header block has the channel bits cleared
        sw = b"\x90\x00"

        def enciphered(data, extended=False):
            return tlv(0x87, b"\x01" + peers.des3_cbc(enc, peers.iso_pad(data, 8)), extended)

        def protected(obj, before=b""):
            return before + obj + mac_object(obj, apdu, nonce, mac) + sw

        data = os.urandom(37)
        enc_obj = enciphered(data)
        good = protected(enc_obj)
        long_data = os.urandom(600)
        plain_ff = tlv(0x81, b"hello", extended=True)
        raw_blocks = tlv(0x87, b"\x01" + peers.des3_cbc(enc, b"no pad!!" * 2))
        good_mac = mac_object(enc_obj, apdu, nonce, mac)
        other_nonce_mac = mac_object(enc_obj, apdu, os.urandom(8), mac)
        bad = bytearray(good)
        bad[-3] ^= 0x01
        cases = [
            # (name, response, expected data or None for "unchanged", MAC flag)
            ("0x87 with MAC", good, data, True),
            ("empty data", protected(enciphered(b"")), b"", True),
            ("a whole block", protected(enciphered(b"12345678")), b"12345678", True),
            ("0x87 without MAC", enc_obj + sw, data, True),
            ("status object first", protected(enc_obj, before=bytes.fromhex("99029000")), data, True),
            ("0x81 with MAC", protected(tlv(0x81, b"plain data")), b"plain data", True),
            ("0xFF form: the whole 4-byte header is MACed", protected(plain_ff), b"hello", True),
            ("0x87 payload above 496 bytes", protected(enciphered(long_data)), long_data, True),
            ("0x87 with the extended form", protected(enciphered(data, extended=True)), data, True),
            ("no 0x80 padding: all kept", protected(raw_blocks), b"no pad!!" * 2, True),
            ("MAC bit changed", bytes(bad), data, False),
            ("MAC over another nonce", enc_obj + other_nonce_mac + sw, data, False),
            ("MAC object of 4 bytes", enc_obj + tlv(0x8E, good_mac[2:6]) + sw, data, False),
            ("MAC object of 9 bytes", enc_obj + tlv(0x8E, good_mac[2:] + b"\x00") + sw, data, True),
            ("no payload", bytes.fromhex("99029000") + mac_object(b"", apdu, nonce, mac) + sw, None, False),
            ("0x86 before 0x81", protected(tlv(0x81, b"x"), before=tlv(0x86, b"\x01" + bytes(8))), None, False),
            ("0x80 only", tlv(0x80, b"abc") + sw, None, False),
            ("0x87 announces one byte too many", enc_obj[:1] + bytes([enc_obj[1] + 1]) + enc_obj[2:] + sw, None, False),
            ("0x87 announces many too many", enc_obj[:1] + b"\xf0" + enc_obj[2:] + sw, None, False),
            ("0xFF length cut", b"\x87\xff\x00" + sw, None, False),
            ("0xFF length past the end", b"\x87\xff\x01\x00" + enc_obj[2:] + sw, None, False),
            ("cryptogram of a part block", protected(tlv(0x87, b"\x01" + bytes(12))), None, False),
            ("indicator only", protected(tlv(0x87, b"\x01")), None, False),
            ("three bytes", b"\x87\x90\x00", None, False),
            ("status word only", sw, None, False),
            ("empty", b"", None, False),
        ]
        lines = []
        for _, response, _, _ in cases:
            call = f"sm.sm_decode({lua_bytes(response)}, {lua_bytes(apdu + b'tail')}, {lua_bytes(nonce)}, {lua_bytes(enc)}, {lua_bytes(mac)})"
            lines.append(f"local d, ok, mac = {call}; print(hex(d) .. ' ' .. tostring(ok) .. ' ' .. tostring(mac))")
        results = self.run_lines(lines)
        for (name, response, data, mac_ok), line in zip(cases, results):
            got, decoded, mac_flag = line.split(" ")
            if data is None:
                self.assertEqual((bytes.fromhex(got), decoded, mac_flag), (response, "false", "false"), name)
            else:
                self.assertEqual((bytes.fromhex(got), decoded, mac_flag), (data, "true", str(mac_ok).lower()), name)

    def test_sm_decode_without_mac_key_uses_the_enc_key(self):
        key, nonce, apdu = os.urandom(24), os.urandom(8), bytes.fromhex("0CB0000000")
        obj = tlv(0x81, b"abc")
        response = obj + mac_object(obj, apdu, nonce, key) + b"\x62\x82"
        out = self.run_lines([
            f"print(select(3, sm.sm_decode({lua_bytes(response)}, {lua_bytes(apdu)}, {lua_bytes(nonce)}, {lua_bytes(key)})))"])
        self.assertEqual(out, ["true"])

    def test_sm_ask_keys_hands_out_the_configured_keys(self):
        # The keys as configured, before the build splits them into shares.
        def configured(name):
            return build_key("KVX_SM_KEY_" + name)

        selectors = ["20", "21", "10", "", "0", "-20", "11", "20.9", "'21'", "1e300"]
        expected = ["20", "21", "10", "DEFAULT", "DEFAULT", "DEFAULT", "DEFAULT", "20", "21", "DEFAULT"]
        out = self.run_lines([f"print(hex(sm.sm_ask_keys({s})))" for s in selectors])
        self.assertEqual([bytes.fromhex(x) for x in out], [configured(name) for name in expected])


if __name__ == "__main__":
    unittest.main()
