"""bin's Base64 and CRC-16 against independent peers: coreutils base64 and Python's binascii."""
import binascii
import os
import subprocess
import unittest

from kvxtest import KvxTestCase

# Lengths around every group boundary, then some long inputs.
LENGTHS = list(range(0, 70)) + [255, 256, 257, 1000, 4095, 65536, 100001]

# For each input file N.bin: N.b64 = b64enc, N.crc = crc16, N.dec = b64dec of N.peer.
CODE = r"""
local dir, count = __argv[1], tonumber(__argv[2])
local function slurp(name)
  local f = assert(io.open(dir .. "/" .. name, "rb"))
  local s = f:read("*a") f:close() return s
end
local function spill(name, s)
  local f = assert(io.open(dir .. "/" .. name, "wb")) f:write(s) f:close()
end
for i = 1, count do
  local data = slurp(i .. ".bin")
  spill(i .. ".b64", bin.b64enc(data))
  spill(i .. ".crc", tostring(bin.crc16(data)))
  spill(i .. ".dec", bin.b64dec(slurp(i .. ".peer")))
end
"""


class Peers(KvxTestCase):
    def test_base64_and_crc16_of_random_data(self):
        inputs = {}
        for i, n in enumerate(LENGTHS, 1):
            data = os.urandom(n)
            inputs[i] = data
            self.write(f"{i}.bin", data)
            # coreutils wraps at 76 columns and ends with a line break: b64dec skips both.
            peer = subprocess.run(["base64"], input=data, capture_output=True, check=True).stdout
            self.write(f"{i}.peer", peer)
        self.assertRuns(CODE, self.tmp, str(len(inputs)))
        for i, data in inputs.items():
            with self.subTest(length=len(data)):
                ours = open(os.path.join(self.tmp, f"{i}.b64"), "rb").read()
                peer_one_line = subprocess.run(["base64", "-w0"], input=data, capture_output=True,
                                               check=True).stdout
                self.assertEqual(ours, peer_one_line)
                decoded = subprocess.run(["base64", "-d"], input=ours, capture_output=True,
                                         check=True).stdout
                self.assertEqual(decoded, data)
                self.assertEqual(open(os.path.join(self.tmp, f"{i}.dec"), "rb").read(), data)
                crc = int(open(os.path.join(self.tmp, f"{i}.crc")).read())
                self.assertEqual(crc, binascii.crc_hqx(data, 0xFFFF))


if __name__ == "__main__":
    unittest.main()
