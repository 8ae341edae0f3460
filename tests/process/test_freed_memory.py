"""A PIN a script dropped is not left in the memory of the running kvx.

The script makes its PINs at run time (no PIN text in the module), drops one and collects,
then waits while the test reads kvx's writable memory through /proc/PID/mem. The PIN it
still holds must be found there (the search works); the dropped one must not be.
"""
import os
import re
import subprocess
import unittest

from kvxtest import KVX, KvxTestCase

SANITIZED = os.environ.get("KVX_SANITIZED", "0") not in ("", "0", "FALSE")
MAPPING = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$")


def writable_memory(pid):
    """The bytes of every writable mapping but the stacks (C locals are not the heap's)."""
    with open("/proc/%d/maps" % pid) as f:
        regions = [MAPPING.match(line).groups() for line in f]
    chunks = []
    with open("/proc/%d/mem" % pid, "rb", buffering=0) as mem:
        for start, end, perms, name in regions:
            if not perms.startswith("rw") or name.startswith("[stack") or name in ("[vvar]", "[vsyscall]"):
                continue
            mem.seek(int(start, 16))
            try:
                chunks.append(mem.read(int(end, 16) - int(start, 16)))
            except OSError:
                pass
    return b"".join(chunks)


@unittest.skipIf(SANITIZED, "sanitizer builds leave every block to malloc, which keeps freed bytes")
class DroppedPin(KvxTestCase):
    def test_a_dropped_and_collected_pin_is_gone(self):
        cases = [
            # (what the script did with the PIN, code that makes and drops it)
            ("a string", "local pin = tostring(7319460000 + 4242) pin = nil"),
            ("a table field", "local t = {pin = tostring(7319460000 + 4242)} t = nil"),
            ("an argument of a call", "local function use(p) return #p end use(tostring(7319460000 + 4242))"),
            ("a closure's upvalue", "local f do local pin = tostring(7319460000 + 4242) f = function() return pin end end f = nil"),
        ]
        for name, drop in cases:
            with self.subTest(name):
                self.module(drop + """
                    local kept = tostring(7319460000 + 5353)
                    collectgarbage("collect") collectgarbage("collect")
                    io.write("ready\\n") io.flush()
                    io.read("*l")
                    io.write(#kept, "\\n")
                """)
                proc = subprocess.Popen([KVX, "m.kvx"], cwd=self.tmp, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
                try:
                    self.assertEqual(proc.stdout.readline(), b"ready\n")
                    memory = writable_memory(proc.pid)
                    out, err = proc.communicate(b"\n", timeout=30)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                self.assertEqual((proc.returncode, out, err), (0, b"10\n", b""))
                # assertTrue: a failure must not print the whole memory
                self.assertTrue(b"7319465353" in memory, "the PIN still held was not found: the search is broken")
                self.assertFalse(b"7319464242" in memory, "the dropped PIN is still in kvx's memory")


if __name__ == "__main__":
    unittest.main()
