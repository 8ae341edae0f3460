"""Sealing with `kvx -s FILE` and running sealed modules, checked with OpenSSL and Cryptodome."""
import os
import shutil
import subprocess
import unittest

from kvxtest import MARKER, KvxTestCase, build_key, module_bytes, retail_mac

HEADER = bytes.fromhex("0CDACA04ABA0791B84E6F276F8E7962D63BC6B5B7632B189")


MODULE_KEY = build_key("KVX_MODULE_KEY")
MAC_KEY = build_key("KVX_MODULE_MAC_KEY")


def openssl_3des_cbc(data, decrypt):
    args = ["openssl", "enc", "-des-ede3-cbc", "-nopad", "-K", MODULE_KEY.hex(), "-iv", "00" * 8]
    if decrypt:
        args.append("-d")
    return subprocess.run(args, input=data, capture_output=True, check=True).stdout


class Sealing(KvxTestCase):
    def seal(self, text, name="m.lua", *extra):
        path = self.write(name, text)
        self.assertEqual(self.run_kvx("-s", name, *extra), (0, b"", b""))
        with open(path + ".enc", "rb") as f:
            return f.read()

    def test_body_is_mac_text_and_padding(self):
        cases = [
            (b"", 16),
            (b"12345678", 24),
            (b"print('hi')\n", 24),
            (b"\x00\x80 binary \xff" * 10, 120),
        ]
        for text, body_size in cases:
            with self.subTest(text=text):
                sealed = self.seal(text)
                self.assertEqual(sealed[:24], HEADER)
                self.assertEqual(len(sealed) - 24, body_size)
                plain = openssl_3des_cbc(sealed[24:], decrypt=True)
                mac = retail_mac(MAC_KEY, text) if text else b"\xff" * 8
                self.assertEqual(plain[:8], mac)
                self.assertEqual(plain[8:8 + len(text)], text)
                self.assertEqual(plain[8 + len(text):], b"\x80" + bytes(body_size - 9 - len(text)))

    def test_words_after_the_file_are_ignored_and_output_is_overwritten(self):
        self.write("m.lua.enc", b"old content that is longer than the new sealed module" * 10)
        self.assertEqual(len(self.seal(b"x=1", "m.lua", "more", "words")), 24 + 16)

    def test_failures_exit_with_1(self):
        self.assertEqual(self.run_kvx("-s", "missing.lua"), (1, b"", b"Error: file not found: missing.lua\n"))
        self.write("m.lua", b"x=1")
        os.mkdir(os.path.join(self.tmp, "m.lua.enc"))
        self.assertEqual(self.run_kvx("-s", "m.lua"), (1, b"", b"Error: cannot create file: m.lua.enc\n"))


class Opening(KvxTestCase):
    def run_both(self, code, *args):
        """Runs the code as a plain-marked and as a sealed module of the same name."""
        plain_dir = os.path.join(self.tmp, "plain")
        sealed_dir = os.path.join(self.tmp, "sealed")
        os.mkdir(plain_dir)
        os.mkdir(sealed_dir)
        with open(os.path.join(plain_dir, "m.kvx"), "wb") as f:
            f.write(MARKER + code)  # the same line numbers as the sealed text
        with open(os.path.join(sealed_dir, "m.kvx"), "wb") as f:
            f.write(code)
        self.assertEqual(self.run_kvx("-s", "m.kvx", cwd=sealed_dir), (0, b"", b""))
        os.replace(os.path.join(sealed_dir, "m.kvx.enc"), os.path.join(sealed_dir, "m.kvx"))
        plain = self.run_kvx("m.kvx", *args, cwd=plain_dir)
        sealed = self.run_kvx("m.kvx", *args, cwd=sealed_dir)
        shutil.rmtree(plain_dir)
        shutil.rmtree(sealed_dir)
        return plain, sealed

    def test_sealed_module_runs_as_its_plain_twin(self):
        cases = [
            b"print('hello', __argv[1], __argv[2])",
            b"io.stderr:write('to stderr\\n') os.exit(3)",
            b"local function f() error('boom') end\nf()",
            b"print(1 +",  # load error names the module
            b"",
            b"\x80\x80 = 1",  # the last 0x80 is padding, not text
        ]
        for code in cases:
            with self.subTest(code=code):
                plain, sealed = self.run_both(code + b"\n", "a", "b")
                self.assertEqual(sealed, plain)

    def test_mac_block_is_not_checked(self):
        sealed = bytearray(self.seal_text(b"print('still runs')\n"))
        plain = openssl_3des_cbc(bytes(sealed[24:]), decrypt=True)
        self.write("m.kvx", HEADER + openssl_3des_cbc(b"\x00" * 8 + plain[8:], decrypt=False))
        self.assertEqual(self.run_kvx("m.kvx"), (0, b"still runs\n", b""))

    def test_plain_marker_inside_a_sealed_module_is_script_text(self):
        self.write("m.kvx", HEADER + self.seal_text(module_bytes("print(1)"))[24:])
        rc, out, err = self.run_kvx("m.kvx")
        self.assertEqual((rc, out), (1, b""))
        self.assertTrue(err.startswith(b'%s: m.kvx:2: \'=\' expected' % os.environ["KVX_BIN"].encode()), err)

    def test_corrupted_bodies(self):
        cases = {
            "header only": b"",
            "partial block": b"\x01" * 12,
            "shorter than the MAC block": openssl_3des_cbc(b"\x01\x02\x03\x80" + bytes(4), decrypt=False),
        }
        for name, body in cases.items():
            with self.subTest(name):
                self.write("m.kvx", HEADER + body)
                self.assertEqual(self.run_kvx("m.kvx"), (1, b"", b"Error: corrupted file: m.kvx\n"))

    def test_only_the_whole_header_opens(self):
        body = self.seal_text(b"print('opened')\n")[24:]
        cases = {
            "23 header bytes": HEADER[:23],
            "first byte changed": b"\x0d" + HEADER[1:] + body,
            "last byte changed": HEADER[:23] + b"\x88" + body,
        }
        for name, data in cases.items():
            with self.subTest(name):
                self.write("m.kvx", data)
                self.assertEqual(self.run_kvx("m.kvx"), (1, b"", b"Error: file format not recognized: m.kvx\n"))
        self.write("m.kvx", HEADER + body)
        self.assertEqual(self.run_kvx("m.kvx"), (0, b"opened\n", b""))

    def seal_text(self, text):
        self.write("t.lua", text)
        self.assertEqual(self.run_kvx("-s", "t.lua"), (0, b"", b""))
        with open(os.path.join(self.tmp, "t.lua.enc"), "rb") as f:
            return f.read()


if __name__ == "__main__":
    unittest.main()
