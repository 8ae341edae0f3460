"""Log lines of the 3DES operations, read from a clear-text log."""
import glob
import os
import re
import tempfile
import unittest

from kvxtest import KvxTestCase, cleartext_switch, module_bytes

CIPHER_LINE = re.compile(rb"\[\d{4,},\d{8,}\] ((?:ISO9797|MAC3)_\w*\(\): [^\n]*\n)")
KEY = 'string.rep("k", 24)'


class CipherLogLines(KvxTestCase):
    def cipher_lines(self, *args, code=None):
        """Runs kvx in a fresh folder with logging on in clear text; returns the cipher
        records in order."""
        folder = tempfile.mkdtemp(dir=self.tmp)
        os.mkdir(os.path.join(folder, "nvlog"))
        env = {"TEMP": folder, "LOCALAPPDATA": os.path.join(folder, "unused"), "USE_CLEARTEXT_LOG": cleartext_switch()}
        if code is not None:
            with open(os.path.join(folder, "m.kvx"), "wb") as f:
                f.write(module_bytes(code))
            args = ("m.kvx",)
        rc, out, err = self.run_kvx(*args, env=env, cwd=folder)
        self.assertEqual((rc, err), (0, b""))
        logs = glob.glob(os.path.join(folder, "nvlog", "*"))
        self.assertLessEqual(len(logs), 1, logs)  # none when nothing was logged
        text = b""
        for path in logs:
            with open(path, "rb") as f:
                text = f.read()
        return [m.decode() for m in CIPHER_LINE.findall(text)]

    def test_failures_write_their_lines_in_order(self):
        cases = {
            "pcall(sm.des3_mac, %s, '')" % KEY: [
                "MAC3_ISO9797_mac_padded(): invalid arguments!\n"],
            "pcall(sm.des3_dec, %s, '')" % KEY: [
                "ISO9797_enc_padded_ActualLen(): data len is not multiple of 8!\n",
                "ISO9797_dec_padded_TripleDes(): error decoding ISO9797 padding!!!\n"],
            "sm.des3_dec(%s, sm.des3_enc(%s, 'ABCDEFGH', true))" % (KEY, KEY): [
                "ISO9797_enc_padded_ActualLen(): padding indicator (0x80) not found!!!\n"],
            # Successful operations and AES padding removal say nothing.
            "sm.des3_dec(%s, sm.des3_enc(%s, 'x')) sm.des3_mac(%s, 'x')"
            " sm.aes_dec_cbc(string.rep('a', 16), string.rep('b', 16))" % (KEY, KEY, KEY): [],
        }
        for code, expected in cases.items():
            with self.subTest(code=code):
                self.assertEqual(self.cipher_lines(code=code), expected)

    def test_sealing_an_empty_file_logs_the_refused_mac(self):
        self.assertEqual(self.cipher_lines("-s", self.write("empty.lua", b"")),
                         ["MAC3_ISO9797_mac_padded(): invalid arguments!\n"])


if __name__ == "__main__":
    unittest.main()
