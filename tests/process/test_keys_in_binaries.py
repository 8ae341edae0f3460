"""No built-in key stands in the built programs as one run of bytes, not even up to the parity
bits that DES ignores."""
import os
import unittest

from kvxtest import BUILD_DIR, KVX, build_key

KEYS = ("KVX_MODULE_KEY", "KVX_MODULE_MAC_KEY", "KVX_LOG_KEY", "KVX_PCSC_HANDSHAKE_KEY",
        "KVX_SM_KEY_20", "KVX_SM_KEY_21", "KVX_SM_KEY_10", "KVX_SM_KEY_DEFAULT")
BINARIES = (KVX, os.environ.get("KVX_LOG_READER", ""), os.environ.get("KVX_SIMREADER", ""))
# Every byte with its lowest bit cleared.
WITHOUT_PARITY = bytes(b & 0xFE for b in range(256))


class KeysInBinaries(unittest.TestCase):
    def test_no_window_of_a_binary_is_a_key(self):
        keys = {name: build_key(name).translate(WITHOUT_PARITY) for name in KEYS}
        for path in BINARIES:
            with open(path, "rb") as f:
                image = f.read().translate(WITHOUT_PARITY)
            for name, key in keys.items():
                with self.subTest(binary=os.path.basename(path), key=name):
                    self.assertNotIn(key, image)
                    # Nor the key's first or last two DES keys, the run a two-key search needs.
                    self.assertNotIn(key[:16], image)
                    self.assertNotIn(key[8:], image)


if __name__ == "__main__":
    unittest.main()
