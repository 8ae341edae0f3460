"""The log records of sm_decode, read back from a clear-text log."""
import glob
import os
import re
import tempfile

import kvxtest as peers
from kvxtest import KvxTestCase, cleartext_switch

PREFIX = re.compile(rb"\[\d{4,},\d{8,}\] ")
ADDRESS = "0x[0-9A-F]{8,16}"


def hexbytes(data):
    return "".join(f"{b:02X} " for b in data)


class SmDecodeLog(KvxTestCase):
    key = bytes.fromhex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123")
    nonce = bytes.fromhex("0000000000000101")
    apdu = bytes.fromhex("00B00000")

    def decode_records(self, response):
        """Runs sm_decode with logging on; returns its records (prefixes removed)."""
        base = tempfile.mkdtemp(dir=self.tmp)
        os.mkdir(os.path.join(base, "nvlog"))
        code = (f'dofile(os.getenv("KVX_TESTLIB"))\n'
                f'sm.sm_decode(unhex("{response.hex()}"), unhex("{self.apdu.hex()}"), '
                f'unhex("{self.nonce.hex()}"), unhex("{self.key.hex()}"))\n')
        rc, out, err = self.run_code(code, env={"TEMP": base, "USE_CLEARTEXT_LOG": cleartext_switch()})
        self.assertEqual((rc, err), (0, b""))
        [path] = glob.glob(os.path.join(base, "nvlog", "*.log.bin"))
        with open(path, "rb") as f:
            records = [r.decode("latin-1") for r in PREFIX.split(f.read())[1:]]
        start = next(i for i, r in enumerate(records) if r.startswith(("TLV_", "the data block")))
        return records[start:]

    def assertRecords(self, records, expected):
        self.assertEqual(len(records), len(expected), records)
        for record, pattern in zip(records, expected):
            if isinstance(pattern, re.Pattern):
                self.assertRegex(record, pattern)
            else:
                self.assertEqual(record, pattern)

    def test_a_protected_answer(self):
        cryptogram = peers.des3_cbc(self.key, peers.iso_pad(b"hello", 8))
        obj = bytes([0x87, 9, 1]) + cryptogram
        mac = peers.retail_mac(self.key, self.nonce + bytes([0x0C]) + self.apdu[1:] + bytes(4) + obj)
        records = self.decode_records(obj + b"\x8e\x08" + mac + b"\x90\x00")
        self.assertRecords(records, [
            "TLV_Extract(): j: 0, cbTlv:21, tag:87, tagLen:9\n",
            "TLV_Extract(): found tag!\n",
            "TLV_Extract(): j: 0, cbTlv:21, tag:87, tagLen:9\n",
            "TLV_Extract(): j: 11, cbTlv:21, tag:8e, tagLen:8\n",
            "TLV_Extract(): found tag!\n",
            "MAC: verifying following MAC:\n", hexbytes(mac), "\n",
            "MAC: adding the nonce block...\n", hexbytes(self.nonce), "\n",
            "MAC: adding the APDU's header block...\n",
            "MAC: adding response data object: 11\n", hexbytes(obj), "\n",
            "MAC: MACing...\n",
            "MAC: MAC value:\n", hexbytes(mac), "\n",
            re.compile(f"^DECRYPT: decrypting data: {ADDRESS} 8\n$"), hexbytes(cryptogram), "\n",
            re.compile(f"^DECRYPT: decrypted data: pbOutContents={ADDRESS}, 5\n$"),
            re.compile(f"^securemessaging_decode\\(\\): returning {ADDRESS}\n$"),
        ])

    def test_a_plain_extended_answer(self):
        records = self.decode_records(bytes.fromhex("9902900081FF000568656C6C6F9000"))
        self.assertRecords(records, [
            "TLV_Extract(): j: 0, cbTlv:13, tag:99, tagLen:2\n",
            "TLV_Extract(): j: 4, cbTlv:13, tag:81, tagLen:255\n",
            "TLV_Extract(): EXTENDED LEN: j: 6, cbTlv:13, tag:81, tagLen:5\n",
            "securemessaging_decode: not a 0x87 pbEncMACed\n",
            "TLV_Extract(): j: 0, cbTlv:13, tag:99, tagLen:2\n",
            "TLV_Extract(): j: 4, cbTlv:13, tag:81, tagLen:255\n",
            "TLV_Extract(): EXTENDED LEN: j: 6, cbTlv:13, tag:81, tagLen:5\n",
            "securemessaging_decode: not a 0x86 pbEncObject\n",
            "TLV_Extract(): j: 0, cbTlv:13, tag:99, tagLen:2\n",
            "TLV_Extract(): j: 4, cbTlv:13, tag:81, tagLen:255\n",
            "TLV_Extract(): EXTENDED LEN: j: 6, cbTlv:13, tag:81, tagLen:5\n",
            "TLV_Extract(): found tag!\n",
            "TLV_Extract(): j: 0, cbTlv:13, tag:99, tagLen:2\n",
            "TLV_Extract(): j: 4, cbTlv:13, tag:81, tagLen:255\n",
            "TLV_Extract(): EXTENDED LEN: j: 6, cbTlv:13, tag:81, tagLen:5\n",
            "DECRYPT: data was not ecrypted, returning plaintex: 5 \n", hexbytes(b"hello"), "\n",
            re.compile(f"^securemessaging_decode\\(\\): returning {ADDRESS}\n$"),
        ])

    def test_answers_that_fail(self):
        cases = [
            (bytes.fromhex("8709019000"), ["TLV_Check(): invalid structure\n",
                                           "the data block is not a valid TLV structure!\n"]),
            (bytes.fromhex("9000"), ["the data block is not a valid TLV structure!\n"]),
            (bytes.fromhex("870601AABBCCDDEE9000"), [
                "TLV_Extract(): j: 0, cbTlv:8, tag:87, tagLen:6\n",
                "TLV_Extract(): found tag!\n",
                "TLV_Extract(): j: 0, cbTlv:8, tag:87, tagLen:6\n",
                re.compile(f"^DECRYPT: decrypting data: {ADDRESS} 5\n$"), "AA BB CC DD EE ", "\n",
                "ISO9797_enc_padded_ActualLen(): data len is not multiple of 8!\n",
                "ISO9797_dec_padded_TripleDes(): error decoding ISO9797 padding!!!\n",
                "DECRYPT: decrypted data: pbOutContents=0x00000000, 0\n"]),
            (bytes.fromhex("80009000"), [
                "TLV_Extract(): j: 0, cbTlv:2, tag:80, tagLen:0\n",
                "securemessaging_decode: not a 0x87 pbEncMACed\n",
                "TLV_Extract(): j: 0, cbTlv:2, tag:80, tagLen:0\n",
                "securemessaging_decode: not a 0x86 pbEncObject\n",
                "TLV_Extract(): j: 0, cbTlv:2, tag:80, tagLen:0\n",
                "securemessaging_decode: not a 0x81 pbPlainMACed\n",
                "TLV_Extract(): j: 0, cbTlv:2, tag:80, tagLen:0\n",
                "TLV_Extract(): found tag!\n",
                "securemessaging_decode(): unable to find payload!\n"]),
            (bytes.fromhex("99009000"), [
                "TLV_Extract(): j: 0, cbTlv:2, tag:99, tagLen:0\n",
                "securemessaging_decode: not a 0x87 pbEncMACed\n",
                "TLV_Extract(): j: 0, cbTlv:2, tag:99, tagLen:0\n",
                "securemessaging_decode: not a 0x86 pbEncObject\n",
                "TLV_Extract(): j: 0, cbTlv:2, tag:99, tagLen:0\n",
                "securemessaging_decode: not a 0x81 pbPlainMACed\n",
                "TLV_Extract(): j: 0, cbTlv:2, tag:99, tagLen:0\n",
                "securemessaging_decode: not a 0x80 pbPlainObject\n",
                "securemessaging_decode(): data to parse is not valid\n",
                "securemessaging_decode(): unable to find payload!\n"]),
        ]
        for response, expected in cases:
            with self.subTest(response=response.hex()):
                self.assertRecords(self.decode_records(response), expected)
