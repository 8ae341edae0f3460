"""der.parse and der.build over the system's CA certificates, checked against openssl asn1parse."""
import glob
import os
import re
import ssl
import subprocess
import unittest

from kvxtest import KvxTestCase

# For each N.der: N.walk lists every object as offset:depth:header:length:cons, descending
# into constructed ones; N.out is the certificate rebuilt object by object with der.build.
CODE = r"""
local dir, count = __argv[1], tonumber(__argv[2])
local lines
local function rebuild(data, base, depth)
  local parts, pos = {}, base
  for _, o in ipairs(der.parse(data, true)) do
    local constructed = math.mod(math.floor(o.tag / 32), 2) == 1
    local header = string.len(der.build(o.tag, o.value)) - string.len(o.value)
    table.insert(lines, string.format("%d:%d:%d:%d:%s", pos, depth, header, string.len(o.value),
                                      constructed and "cons" or "prim"))
    local value = o.value
    if constructed then value = rebuild(o.value, pos + header, depth + 1) end
    table.insert(parts, der.build(o.tag, value))
    pos = pos + header + string.len(o.value)
  end
  return table.concat(parts)
end
for i = 1, count do
  local f = assert(io.open(dir .. "/" .. i .. ".der", "rb"))
  local data = f:read("*a") f:close()
  lines = {}
  local out = rebuild(data, 0, 0)
  f = assert(io.open(dir .. "/" .. i .. ".out", "wb")) f:write(out) f:close()
  f = assert(io.open(dir .. "/" .. i .. ".walk", "wb")) f:write(table.concat(lines, "\n")) f:close()
end
"""

LINE = re.compile(r"^\s*(\d+):d=(\d+)\s+hl=(\d+)\s+l=\s*(\d+)\s+(cons|prim):")


def asn1parse(path):
    out = subprocess.run(["openssl", "asn1parse", "-inform", "DER", "-in", path],
                         capture_output=True, check=True, text=True).stdout
    return [":".join(m.groups()) for m in map(LINE.match, out.splitlines()) if m]


class CaCertificates(KvxTestCase):
    def test_parse_and_rebuild_every_certificate(self):
        pems = sorted(glob.glob("/etc/ssl/certs/*.pem"))
        if not pems:
            self.skipTest("no CA certificates installed")
        ders = {}
        for i, pem in enumerate(pems, 1):
            with open(pem) as f:
                ders[i] = (pem, ssl.PEM_cert_to_DER_cert(f.read()))
            self.write(f"{i}.der", ders[i][1])
        self.assertRuns(CODE, self.tmp, str(len(ders)))
        for i, (pem, der) in ders.items():
            with self.subTest(certificate=os.path.basename(pem)):
                with open(os.path.join(self.tmp, f"{i}.out"), "rb") as f:
                    self.assertEqual(f.read(), der)
                with open(os.path.join(self.tmp, f"{i}.walk")) as f:
                    ours = f.read().split("\n")
                self.assertEqual(ours, asn1parse(os.path.join(self.tmp, f"{i}.der")))


if __name__ == "__main__":
    unittest.main()
