"""der.parse and der.build over the system's CA certificates and over BER objects with tags of
two and three identifier bytes, checked against openssl asn1parse and a small BER reader."""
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


def ber_objects(data, depth=0, base=0):
    """A small BER reader of our own: (offset, depth, header length, class, constructed, tag
    number, identifier bytes, content) for every object, descending into constructed ones."""
    out, pos = [], 0
    while pos < len(data):
        start, first = pos, data[pos]
        cls, constructed, number = first >> 6, bool(first & 0x20), first & 0x1F
        pos += 1
        if number == 0x1F:
            number = 0
            while True:
                b = data[pos]
                pos += 1
                number = number << 7 | (b & 0x7F)
                if not b & 0x80:
                    break
        identifier = data[start:pos]
        length = data[pos]
        pos += 1
        if length & 0x80:
            count = length & 0x7F
            length = int.from_bytes(data[pos:pos + count], "big")
            pos += count
        content = data[pos:pos + length]
        assert len(content) == length, "truncated object"
        out.append((base + start, depth, pos - start, cls, constructed, number, identifier, content))
        if constructed:
            out.extend(ber_objects(content, depth + 1, base + pos))
        pos += length
    return out


# An EMV-style record: tags of one, two and three identifier bytes, primitive and
# constructed, and a long-form length behind a three-byte tag.
BUILD = r"""
local b = der.build
local record = b(0x70,
  b(0x5F20, "CARDHOLDER/KVX"),
  b(0x9F7F, string.rep("\42", 42)),
  b(0x7F49, b(0x86, "\4" .. string.rep("\1", 64)), b(0x9F8121)),
  b(0xBF0C, b(0xDF8301, string.rep("z", 300)), b(0x1F1E, "u")))
local f = assert(io.open(__argv[1], "wb")) f:write(record) f:close()
"""

# Lists every object der.parse reads as offset:depth:header:length:tag, descending into those
# whose first identifier byte marks them constructed.
WALK = r"""
local lines = {}
local function first_byte(tag)
  while tag > 255 do tag = math.floor(tag / 256) end
  return tag
end
local function walk(data, base, depth)
  local pos = base
  for _, o in ipairs(der.parse(data, true)) do
    local header = string.len(der.build(o.tag, o.value)) - string.len(o.value)
    table.insert(lines, string.format("%d:%d:%d:%d:%d", pos, depth, header, string.len(o.value), o.tag))
    if math.mod(math.floor(first_byte(o.tag) / 32), 2) == 1 then walk(o.value, pos + header, depth + 1) end
    pos = pos + header + string.len(o.value)
  end
end
local f = assert(io.open(__argv[1], "rb"))
walk(f:read("*a"), 0, 0)
f:close()
io.write(table.concat(lines, "\n"))
"""

ASN1_LINE = re.compile(r"^\s*(\d+):d=(\d+)\s+hl=(\d+)\s+l=\s*(\d+)\s+(cons|prim):\s*(\w+)\s+\[\s*(\d+)\s*\]")
CLASS_NAMES = {0: "univ", 1: "appl", 2: "cont", 3: "priv"}


class HighTagNumbers(KvxTestCase):
    def build_record(self):
        path = os.path.join(self.tmp, "record.ber")
        self.assertRuns(BUILD, path)
        with open(path, "rb") as f:
            return path, f.read()

    def test_built_tags_are_their_identifier_bytes(self):
        path, data = self.build_record()
        objects = ber_objects(data)
        expected = [  # (class, constructed, tag number) as X.690 counts them
            (1, True, 16), (1, False, 32), (2, False, 127), (1, True, 73), (2, False, 6),
            (2, False, 161), (2, True, 12), (3, False, 385), (0, False, 30)]
        self.assertEqual([(o[3], o[4], o[5]) for o in objects], expected)
        self.assertEqual([o[6].hex().upper() for o in objects],
                         ["70", "5F20", "9F7F", "7F49", "86", "9F8121", "BF0C", "DF8301", "1F1E"])
        self.assertEqual(objects[7][7], b"z" * 300)
        # openssl reads the same objects where our reader does
        out = subprocess.run(["openssl", "asn1parse", "-inform", "DER", "-in", path],
                             capture_output=True, check=True, text=True).stdout
        theirs = [m.groups() for m in map(ASN1_LINE.match, out.splitlines()) if m]
        ours = [(str(o[0]), str(o[1]), str(o[2]), str(len(o[7])), "cons" if o[4] else "prim",
                 CLASS_NAMES[o[3]], str(o[5])) for o in objects]
        # openssl names the universal tags it knows (30 is BMPSTRING) instead of "univ [ 30 ]"
        self.assertEqual(theirs, ours[:-1])
        self.assertRegex(out.splitlines()[-1], rf"^\s*{objects[-1][0]}:d=2\s+hl=3\s+l=\s*1 prim: BMPSTRING")

    def test_parse_reads_what_the_reader_reads(self):
        # An EMV application's FCI as a card answers SELECT, with a three-byte tag added
        data = bytes.fromhex("6F 30 84 07 A0000000031010 A5 21 50 04 56495341 9F38 03 9F1A02 5F2D 02 656E"
                             "BF0C 0D 9F4D 02 0B0A DF8121 04 01020304 9F8101 00")
        path = self.write("fci.ber", data)
        rc, out, err = self.run_code(WALK, path)
        self.assertEqual((rc, err), (0, b""))
        ours = out.decode().split("\n")
        theirs = [f"{o[0]}:{o[1]}:{o[2]}:{len(o[7])}:{int.from_bytes(o[6], 'big')}" for o in ber_objects(data)]
        self.assertEqual(ours, theirs)


if __name__ == "__main__":
    unittest.main()
