"""The build settings: a configure with the same values writes the same generated header (so a
re-configure rebuilds nothing), and no key stands in it as one run of bytes."""
import os
import re
import subprocess
import tempfile
import unittest

from kvxtest import BUILD_DIR, SOURCE_DIR, build_key, build_setting

KEYS = ("KVX_MODULE_KEY", "KVX_MODULE_MAC_KEY", "KVX_LOG_KEY", "KVX_LOG_IV", "KVX_LOG_SALT",
        "KVX_PCSC_HANDSHAKE_KEY", "KVX_SM_KEY_20", "KVX_SM_KEY_21", "KVX_SM_KEY_10", "KVX_SM_KEY_DEFAULT")
SHARED = ("KVX_MODULE_KEY", "KVX_MODULE_MAC_KEY", "KVX_LOG_KEY", "KVX_PCSC_HANDSHAKE_KEY",
          "KVX_SM_KEY_20", "KVX_SM_KEY_21", "KVX_SM_KEY_10", "KVX_SM_KEY_DEFAULT")


def header(build_dir):
    with open(os.path.join(build_dir, "generated", "build_settings.h")) as f:
        return f.read()


class BuildSettings(unittest.TestCase):
    def test_same_settings_give_the_same_header(self):
        values = [f"-D{k}={build_setting(k)}" for k in KEYS + ("KVX_CLEARTEXT_LOG_VALUE",)]
        with tempfile.TemporaryDirectory(prefix="kvx-configure-") as other:
            subprocess.run(["cmake", "-S", SOURCE_DIR, "-B", other, "-DKVX_TESTS=OFF", *values],
                           check=True, capture_output=True, timeout=120)
            self.assertEqual(header(other), header(BUILD_DIR))

    def test_shared_keys_never_stand_whole(self):
        text = header(BUILD_DIR)
        for name in SHARED:
            with self.subTest(name):
                key = ", ".join("0x%02x" % b for b in build_key(name))
                self.assertNotIn(key, text)
                shares = re.search(r"\b%s = \{\{([^}]*)\}, \{([^}]*)\}\}" % name.lower().replace("kvx_", ""), text)
                a, b = (bytes(int(v, 16) for v in part.split(",")) for part in shares.groups())
                self.assertEqual(bytes(x ^ y for x, y in zip(a, b)), build_key(name))


if __name__ == "__main__":
    unittest.main()
