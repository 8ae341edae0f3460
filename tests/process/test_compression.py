"""compression against Python's zlib: streams made by one side open on the other."""
import os
import random
import zlib

from kvxtest import KvxTestCase

# Reads in.bin (and dict.bin when present), runs one process call, writes out.bin.
SCRIPT = """
local function read(name)
  local f = io.open(name, "rb")
  if not f then return nil end
  local s = f:read("*a")
  f:close()
  return s
end
local out = compression.process(read("in.bin"), __argv[1] == "d", read("dict.bin"))
if out == nil then print("nil") return end
local f = io.open("out.bin", "wb")
f:write(out)
f:close()
print("ok")
"""


def samples():
    rng = random.Random(4)
    text = b"".join(b"record %d: card %08x ok\n" % (i, rng.getrandbits(32)) for i in range(3000))
    return [
        ("empty", b""),
        ("text", text),
        ("random", rng.randbytes(50000)),
        ("runs", b"\x00" * 200000 + b"\x01" * 300),
    ]


class ZlibPeer(KvxTestCase):
    def run_process(self, data, decompress, dictionary=None):
        self.write("in.bin", data)
        if dictionary is not None:
            self.write("dict.bin", dictionary)
        elif os.path.exists(os.path.join(self.tmp, "dict.bin")):
            os.remove(os.path.join(self.tmp, "dict.bin"))
        rc, out, err = self.run_code(SCRIPT, "d" if decompress else "c")
        self.assertEqual((rc, err), (0, b""))
        if out == b"nil\n":
            return None
        self.assertEqual(out, b"ok\n")
        with open(os.path.join(self.tmp, "out.bin"), "rb") as f:
            return f.read()

    def test_python_streams_decompress_in_kvx(self):
        dictionary = b"record card ok\n" * 10
        for name, data in samples():
            for dict_ in (None, dictionary):
                with self.subTest(name=name, dictionary=dict_ is not None):
                    c = zlib.compressobj(9, zdict=dict_) if dict_ else zlib.compressobj(9)
                    stream = c.compress(data) + c.flush()
                    self.assertEqual(self.run_process(stream, True, dict_), data)

    def test_kvx_streams_decompress_in_python_and_match_level_9(self):
        dictionary = b"record card ok\n" * 10
        for name, data in samples():
            for dict_ in (None, dictionary):
                with self.subTest(name=name, dictionary=dict_ is not None):
                    stream = self.run_process(data, False, dict_)
                    d = zlib.decompressobj(zdict=dict_) if dict_ else zlib.decompressobj()
                    self.assertEqual(d.decompress(stream) + d.flush(), data)
                    self.assertTrue(d.eof)
                    c = zlib.compressobj(9, zdict=dict_) if dict_ else zlib.compressobj(9)
                    self.assertEqual(stream, c.compress(data) + c.flush())

    def test_python_stream_needs_its_dictionary(self):
        c = zlib.compressobj(9, zdict=b"secret words")
        stream = c.compress(b"secret words and more secret words") + c.flush()
        self.assertIsNone(self.run_process(stream, True))
        self.assertIsNone(self.run_process(stream, True, b"other words"))

    def test_buffer_that_cannot_be_allocated_raises(self):
        # The sanitizer's allocator must return null, as the C library does, to see this.
        env = {"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                      "allocator_may_return_null=1"]))}
        for decompress in ("false", "true"):
            with self.subTest(decompress=decompress):
                rc, out, err = self.run_code(
                    f"print(pcall(compression.process, 'abc', {decompress}, nil, 2^60))", env=env)
                # (stderr may hold the sanitizer's note on the failed allocation)
                self.assertEqual(rc, 0)
                self.assertEqual(out, b"false\tERROR: decompress: OUT OF MEMORY allocating 1152921504606846976\n")
