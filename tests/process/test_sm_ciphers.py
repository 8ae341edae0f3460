"""sm's 3DES functions against Python's Cryptodome and its AES functions against OpenSSL."""
import os
import subprocess
import unittest

from kvxtest import KvxTestCase, des3_cbc, iso_pad, retail_mac


def openssl(cipher, key, data, iv=None, decrypt=False):
    args = ["openssl", "enc", "-" + cipher, "-nopad", "-K", key.hex()]
    if iv is not None:
        args += ["-iv", iv.hex()]
    if decrypt:
        args.append("-d")
    return subprocess.run(args, input=data, capture_output=True, check=True).stdout


class SmCiphersAgainstPeers(KvxTestCase):
    def run_calls(self, calls):
        """calls: Lua expressions over unhex(...) arguments; returns their results as bytes."""
        lines = "\n".join(f"print(hex({c}))" for c in calls)
        rc, out, err = self.run_code(f'dofile(os.getenv("KVX_TESTLIB"))\n{lines}\n')
        self.assertEqual((rc, err), (0, b""))
        return [bytes.fromhex(line) for line in out.decode().split("\n")[:-1]]

    def test_des3_functions_match_cryptodome(self):
        cases = []
        for length in [0, 1, 7, 8, 9, 16, 23, 24, 100, 1000]:
            k1, k2, k3 = os.urandom(8), os.urandom(8), os.urandom(8)
            for key in (k1 + k2 + k3, k1 + k2 + k1):
                cases.append((key, os.urandom(length)))
        calls, expected = [], []
        for key, data in cases:
            k, d = f'unhex("{key.hex()}")', f'unhex("{data.hex()}")'
            padded = des3_cbc(key, iso_pad(data, 8))
            calls.append(f"sm.des3_enc({k}, {d})")
            expected.append(padded)
            calls.append(f'sm.des3_dec({k}, unhex("{padded.hex()}"))')
            expected.append(data)
            whole = data[:len(data) - len(data) % 8]
            calls.append(f'sm.des3_enc({k}, unhex("{whole.hex()}"), true)')
            expected.append(des3_cbc(key, whole))
            calls.append(f'sm.des3_dec({k}, unhex("{whole.hex()}"), true)')
            expected.append(des3_cbc(key, whole, decrypt=True))
            if data:
                calls.append(f"sm.des3_mac({k}, {d})")
                expected.append(retail_mac(key, data))
        self.assertEqual(self.run_calls(calls), expected)

    def test_aes_functions_match_openssl(self):
        calls, expected = [], []
        for size in (16, 24, 32):
            key, iv, block = os.urandom(size), os.urandom(16), os.urandom(16)
            ecb = f"aes-{8 * size}-ecb"
            cbc = f"aes-{8 * size}-cbc"
            k = f'unhex("{key.hex()}")'
            calls.append(f'sm.aes_enc_block({k}, unhex("{block.hex()}"))')
            expected.append(openssl(ecb, key, block))
            calls.append(f'sm.aes_dec_block({k}, unhex("{block.hex()}"))')
            expected.append(openssl(ecb, key, block, decrypt=True))
            for length in (0, 5, 16, 33):
                data = os.urandom(length)
                d = f'unhex("{data.hex()}")'
                with_iv = openssl(cbc, key, iso_pad(data, 16), iv)
                calls.append(f'sm.aes_enc_cbc({k}, {d}, unhex("{iv.hex()}"))')
                expected.append(with_iv)
                calls.append(f'sm.aes_dec_cbc({k}, unhex("{with_iv.hex()}"), unhex("{iv.hex()}"))')
                expected.append(data)
                calls.append(f"sm.aes_enc_cbc({k}, {d})")
                expected.append(openssl(cbc, key, iso_pad(data, 16), bytes(16)))
            whole = os.urandom(48)
            calls.append(f'sm.aes_enc_cbc({k}, unhex("{whole.hex()}"), nil, true)')
            expected.append(openssl(cbc, key, whole, bytes(16)))
            calls.append(f'sm.aes_dec_cbc({k}, unhex("{whole.hex()}"), unhex("{iv.hex()}"), true)')
            expected.append(openssl(cbc, key, whole, iv, decrypt=True))
        self.assertEqual(self.run_calls(calls), expected)


if __name__ == "__main__":
    unittest.main()
