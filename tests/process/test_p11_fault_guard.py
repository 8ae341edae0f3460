"""The PKCS#11 fault guard at the module boundary. A module that lets a C++ exception out of a
call: the script gets CKR_GENERAL_ERROR with a log line, the guard is left clean (a later fault
is still caught), and buffered output survives, in both run-time builds (kvx carries its own C++
run-time, kvx_interposable uses the shared one that the module uses too). And the handlers go
in once, at the first load, and the earlier ones come back at the last close: strace sees no
rt_sigaction for the guarded signals while the calls run."""
import os
import re
import subprocess
import unittest

from kvxtest import KVX, module_bytes
from p11test import HOSTILE, PRELUDE, P11TestCase

THROWING = os.environ.get("KVX_THROWING_P11", "")
PROGRAMS = {"static run-time": os.environ.get("KVX_BIN", "kvx"),
            "shared run-time": os.environ.get("KVX_INTERPOSABLE_BIN", "")}


class ModuleExceptions(P11TestCase):
    def test_a_throwing_call_gives_general_error_and_the_guard_stays_sound(self):
        self.write("m.kvx", module_bytes(PRELUDE + """
io.write("buffered before ")
local lib = p11wrap.load(os.getenv("KVX_THROWING_P11"))
each({
  {name = "std::runtime_error", f = function() return lib:get_slot_list(true) end},
  {name = "an int", f = function() return lib:get_slot_info(1) end},
}, function(c)
  eq(select("#", c.f()), 1, "only the code")
  eq(c.f(), CKR.GENERAL_ERROR)
end)
-- A fault after the exceptions is caught as a fault, not sent to a frame that is gone.
eq(lib:get_token_info(1), 0xC0000005)
eq(ok(lib:get_slot_list())[1], 1)
lib:close(true)
done()
"""))
        for build, program in PROGRAMS.items():
            with self.subTest(build):
                for name in os.listdir(os.path.join(self.tmp, "nvlog")):
                    os.unlink(os.path.join(self.tmp, "nvlog", name))
                rc, out, err = self.run_kvx("m.kvx", env=dict(self.env, KVX_THROWING_P11=THROWING), program=program)
                self.assertEqual((rc, err), (0, b""), out)
                self.assertEqual(out, b"buffered before PASS\n")
                records = self.records()
                thrown = [r for r in records if r.startswith("EXIT_P11: !!!!module threw")]
                self.assertEqual(len(thrown), 4, records)
                self.assertIn('EXIT_P11: !!!!module threw a C++ exception: "no token today"! File:"operations.cpp"',
                              "\n".join(thrown))
                self.assertIn("p11_lib_get_slot_info(): C_GetSlotInfo: rv: 0x5", records)
                self.assertIn("p11_lib_get_token_info(): C_GetTokenInfo: rv: 0xc0000005", records)



GUARDED = re.compile(r"rt_sigaction\((SIGSEGV|SIGBUS|SIGILL|SIGFPE),")
MARK = re.compile(r'write\(2, "(mark [a-z ]+)\\n"')


class HandlersInstalledOnce(P11TestCase):
    def traced(self, code):
        """The marks the module wrote on standard error, each with the number of rt_sigaction
        calls for the guarded signals made since the mark before it."""
        self.write("m.kvx", module_bytes(PRELUDE + code))
        trace = os.path.join(self.tmp, "trace")
        proc = subprocess.run(["strace", "-f", "-qq", "-e", "trace=rt_sigaction,write", "-o", trace, KVX, "m.kvx"],
                              # LeakSanitizer cannot run under a tracer.
                              cwd=self.tmp, env=dict(os.environ, **self.env, ASAN_OPTIONS="detect_leaks=0"),
                              capture_output=True, timeout=120)
        if proc.returncode != 0 and not os.path.exists(trace):
            self.skipTest("strace cannot trace here: %s" % proc.stderr.decode(errors="replace"))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        counts, count = [], 0
        with open(trace) as f:
            for line in f:
                if GUARDED.search(line):
                    count += 1
                mark = MARK.search(line)
                if mark:
                    counts.append((mark.group(1), count))
                    count = 0
        return counts

    def test_no_system_call_per_guarded_call(self):
        counts = self.traced("""
local function mark(text) io.stderr:write("mark " .. text .. "\\n") end
mark("start")
local hostile = p11wrap.load(os.getenv("KVX_HOSTILE_P11"))
local throwing = p11wrap.load(os.getenv("KVX_THROWING_P11"))
mark("loaded")
for i = 1, 50 do
  eq(ok(hostile:get_slot_list())[1], 1)
  eq(ok(throwing:get_slot_list())[1], 1)
end
eq(hostile:get_slot_list(true), 0xC0000005)
eq(throwing:get_slot_list(true), CKR.GENERAL_ERROR)
mark("called")
hostile:close(true)
mark("one closed")
eq(throwing:get_token_info(1), 0xC0000005, "still guarded")
throwing:close(true)
mark("all closed")
""")
        self.assertEqual(counts, [("mark start", counts[0][1]), ("mark loaded", 4), ("mark called", 0),
                                  ("mark one closed", 0), ("mark all closed", 4)])

    def setUp(self):
        super().setUp()
        self.env["KVX_HOSTILE_P11"] = HOSTILE
        self.env["KVX_THROWING_P11"] = THROWING


if __name__ == "__main__":
    unittest.main()
