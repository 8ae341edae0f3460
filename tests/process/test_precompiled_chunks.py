"""Precompiled chunks as modules: valid ones run, plain and sealed; corrupt size fields fail
at once with the loader's error instead of allocating what they claim."""
import os
import struct
import subprocess
import unittest

from kvxtest import KVX, MARKER, KvxTestCase

SOURCE = "local t = {1, 2.5, 'x'} print(#t, t[3], (function() return 'inner' end)())"


class PrecompiledChunks(KvxTestCase):
    def dump(self, source):
        code = "io.write(string.dump(assert(loadstring(%r))))" % source
        rc, out, err = self.run_code(code)
        self.assertEqual((rc, err), (0, b""))
        return out

    def run_peak(self, *args):
        """(status, stdout, stderr) and the peak resident memory of kvx in KiB."""
        with open(os.path.join(self.tmp, "out"), "w+b") as out, open(os.path.join(self.tmp, "err"), "w+b") as err:
            proc = subprocess.Popen([KVX, *args], cwd=self.tmp, stdout=out, stderr=err)
            _, status, usage = os.wait4(proc.pid, 0)
            proc.returncode = os.waitstatus_to_exitcode(status)
            out.seek(0)
            err.seek(0)
            return (proc.returncode, out.read(), err.read()), usage.ru_maxrss

    def test_valid_chunks_run_plain_and_sealed(self):
        many = "local t = {%s} print(#t, t[20000])" % ", ".join("'s%d'" % i for i in range(20000))
        for source, expected in [(SOURCE, b"3\tx\tinner\n"), (many, b"20000\ts19999\n")]:
            with self.subTest(source=source[:30]):
                chunk = self.dump(source)
                self.write("c.kvx", MARKER + chunk)
                self.assertEqual(self.run_kvx("c.kvx"), (0, expected, b""))
                self.write("c.lua", chunk)
                self.assertEqual(self.run_kvx("-s", "c.lua"), (0, b"", b""))
                self.assertEqual(self.run_kvx("c.lua.enc"), (0, expected, b""))

    def corruptions(self, chunk):
        """Each size field of the main function, set to a count the chunk cannot hold."""
        at = 12  # the header
        source_size, = struct.unpack_from("<Q", chunk, at)
        source_at = at
        at += 8 + source_size + 4 + 4 + 4  # source, line numbers, four small fields
        code_count, = struct.unpack_from("<i", chunk, at)
        code_at = at
        constants_at = at + 4 + 4 * code_count

        def patched(offset, value, size_format):
            return chunk[:offset] + struct.pack(size_format, value) + chunk[offset + struct.calcsize(size_format):]

        return {
            "constant count": patched(constants_at, 1 << 27, "<i"),
            "instruction count": patched(code_at, 1 << 29, "<i"),
            "source length": patched(source_at, 1 << 62, "<Q"),
        }

    def test_corrupt_size_fields_fail_at_once(self):
        for name, chunk in self.corruptions(self.dump(SOURCE)).items():
            for sealed in (False, True):
                with self.subTest(name, sealed=sealed):
                    if sealed:
                        self.write("c.lua", chunk)
                        self.assertEqual(self.run_kvx("-s", "c.lua"), (0, b"", b""))
                        os.replace(os.path.join(self.tmp, "c.lua.enc"), os.path.join(self.tmp, "c.kvx"))
                    else:
                        self.write("c.kvx", MARKER + chunk)
                    result, peak_kib = self.run_peak("c.kvx")
                    self.assertEqual(result, (1, b"", b"%s: c.kvx: unexpected end in precompiled chunk\n"
                                              % KVX.encode()))
                    # A constant slot is 16 bytes: the corrupt count asks for 2 GiB.
                    self.assertLess(peak_kib, 256 * 1024)


if __name__ == "__main__":
    unittest.main()
