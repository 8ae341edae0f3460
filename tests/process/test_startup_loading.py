"""What a kvx start loads: libcrypto and libcurl come in only when a script first needs them."""
import unittest

from kvxtest import KvxTestCase

MAPPED = '''
local function mapped(name)
  local f = assert(io.open("/proc/self/maps"))
  local text = f:read("*a")
  f:close()
  return string.find(text, name, 1, true) ~= nil
end
'''


class StartupLoading(KvxTestCase):
    def test_libcrypto_only_for_the_certificate_test(self):
        self.assertRuns(MAPPED + '''
            print(mapped("libcrypto"), mapped("libcurl"))
            sm.aes_enc_block(string.rep("k", 16), string.rep("p", 16))
            print(mapped("libcrypto"))
            print(w32.is_smartlogon_cert("not a certificate"), mapped("libcrypto"))
        ''', stdout="false\tfalse\nfalse\nfalse\ttrue\n")


if __name__ == "__main__":
    unittest.main()
