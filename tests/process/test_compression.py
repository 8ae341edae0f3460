"""compression against Python's zlib: streams made by one side open on the other."""
import glob
import os
import random
import re
import subprocess
import zlib

from kvxtest import KVX, KvxTestCase, cleartext_switch, module_bytes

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


class LogLines(KvxTestCase):
    def logged(self, code, folder):
        """Runs code with a clear-text log in its own folder; returns (stdout, log text)."""
        base = os.path.join(self.tmp, folder)
        os.makedirs(os.path.join(base, "nvlog"))
        env = {k: v for k, v in os.environ.items() if k not in ("LOCALAPPDATA", "SystemDrive", "TEMP")}
        env.update(TEMP=base, SystemDrive=os.path.join(base, "drive"), USE_CLEARTEXT_LOG=cleartext_switch())
        with open(os.path.join(base, "m.kvx"), "wb") as f:
            f.write(module_bytes(code))
        proc = subprocess.run([KVX, "m.kvx"], cwd=base, env=env, capture_output=True, timeout=60)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        log = b""
        for path in glob.glob(os.path.join(base, "nvlog", "kvx.*.log.bin")):
            with open(path, "rb") as f:
                log += f.read()
        return proc.stdout, log

    def test_each_stream_failure_logs_its_line_and_gives_nil(self):
        with_dict = 'compression.process("words words words", false, "words")'
        cases = [
            ("missing dictionary", f"process({with_dict}, true)", b'inflateSetDictionary error: "<null>" (0x2)\n'),
            ("wrong dictionary", f'process({with_dict}, true, "other")',
             b'inflateSetDictionary error: "<null>" (0xfffffffd)\n'),
            ("not zlib", 'process("not a zlib stream", true)', b'inflate error: "incorrect header check" (-3)\n'),
            ("bad checksum", 'process(string.sub(process("abc"), 1, -2) .. "x", true)',
             b'inflate error: "incorrect data check" (-3)\n'),
            ("output too small", 'process(string.rep("x", 999), false, nil, 3)', b"deflate should report Z_STREAM_END\n"),
        ]
        for i, (name, call, line) in enumerate(cases):
            with self.subTest(name):
                out, log = self.logged("local process = compression.process\nprint(%s)" % call, "case%d" % i)
                self.assertEqual(out, b"nil\n")
                records = re.findall(rb"\[\d{4,},\d{8,}\] (.*?\n)", log, re.S)
                self.assertEqual(records[-1], line)

    def test_full_buffer_and_truncated_input_log_nothing(self):
        code = """
local process = compression.process
local packed = process(string.rep("q", 5000))
print(process(packed, true, nil, 1), process(string.sub(packed, 1, -6), true), process("", true))
print(string.len(process(packed, true, nil, 1000)))
print(process("not zlib", true))
"""
        out, log = self.logged(code, "quiet")
        self.assertEqual(out, b"nil\tnil\tnil\n5000\nnil\n")
        # Only the last call's failure is there.
        records = re.findall(rb"\[\d{4,},\d{8,}\] (.*?\n)", log, re.S)
        self.assertEqual([r for r in records if b"flate" in r], [b'inflate error: "incorrect header check" (-3)\n'])
