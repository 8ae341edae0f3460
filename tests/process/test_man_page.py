"""What the man page lists stays what kvx has: every method of a loaded PKCS#11 module
(P11_LIB), read from a running kvx."""
import os
import re
import subprocess
import unittest

from kvxtest import KVX, KvxTestCase

MAN_PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "kvx.1")
METHODS = """
local names = {}
for name in pairs(debug.getregistry()["P11_LIB"].__index) do
  if not string.find(name, "^__") then table.insert(names, name) end
end
table.sort(names)
print(table.concat(names, " "))
"""


class ManPage(KvxTestCase):
    def test_every_pkcs11_method_is_listed(self):
        proc = subprocess.run([KVX, "-e", METHODS], capture_output=True, timeout=60)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        methods = proc.stdout.decode().split()
        self.assertGreater(len(methods), 40)
        with open(MAN_PAGE) as f:
            page = f.read()
        section = page[page.index('.SS "PKCS#11 methods"'):page.index(".SH ENVIRONMENT")]
        # "sign_init / update / final" lists three methods.
        listed = set(re.findall(r"[a-z_]+", section.replace("\\", "")))
        for group in re.findall(r"([a-z]+)_init / update / final", section):
            listed |= {group + "_init", group + "_update", group + "_final"}
        self.assertEqual([m for m in methods if m not in listed], [])


if __name__ == "__main__":
    unittest.main()
