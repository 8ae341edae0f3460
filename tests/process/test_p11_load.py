"""p11wrap.load: the own-folder attempt, the probe for a module already initialised, every
load error; the fault guard around calls into a module that crashes, divides by zero or runs
an illegal instruction (the script goes on), and absurd lengths that are never allocated."""
import os
import re
import resource
import shutil
import signal
import subprocess
import unittest

from kvxtest import KVX, module_bytes
from p11test import COUNTING, HOSTILE, NOT_PKCS11, PRELUDE, SANITIZED, SOFTHSM, P11TestCase


class Loading(P11TestCase):
    def test_own_folder_attempt_with_a_relative_path(self):
        prog = os.path.join(self.tmp, "prog")
        work = os.path.join(self.tmp, "work")
        os.makedirs(os.path.join(prog, "mods"))
        os.mkdir(work)
        shutil.copy(KVX, os.path.join(prog, "kvx"))
        os.symlink(SOFTHSM, os.path.join(prog, "mods", "hsm.so"))
        self.write("work/marker", "here")
        expected_path = os.path.join(prog, "mods", "hsm.so")
        self.write("m.kvx", module_bytes(PRELUDE + """
local lib = p11wrap.load("mods/hsm.so", true)
check(string.find(tostring(lib), "path:'" .. __argv[1] .. "'", 1, true), tostring(lib))
eq(assert(io.open("marker")):read("*a"), "here", "the current folder is back")
eq(lib:get_slot_list(), 0)
-- Without the flag the path is the platform's to resolve: not found from here.
eq(select(2, pcall(p11wrap.load, "mods/hsm.so")),
   "Error loading library: mods/hsm.so: cannot open shared object file: No such file or directory")
-- An absolute path ignores the flag.
local again = p11wrap.load(__argv[1], true)
done()
"""))
        proc = subprocess.run([os.path.join(prog, "kvx"), os.path.join(self.tmp, "m.kvx"), expected_path], cwd=work,
                              env=dict(os.environ, **self.env), capture_output=True, timeout=60)
        self.assertEqual((proc.returncode, proc.stderr, proc.stdout), (0, b"", b"PASS\n"))
        records = self.records()
        self.assertRecordsInOrder([
            'p11wrap_load(): library: "mods/hsm.so"',
            "p11wrap_load(): trying alternative module path",
            'p11wrap_load(): current module path: "%s/kvx"' % prog,
            'p11wrap_load(): current directory: "%s"' % work,
            'p11wrap_load(): setting current folder to: "%s/"' % prog,
            'p11wrap_load(): alternative module path: "%s"' % expected_path,
            'p11wrap_load(): setting current folder back to: "%s"' % work,
            'file: "%s", ver: "0000.0000.0000.0000"' % expected_path,
        ], records)
        absolute = records.index('p11wrap_load(): library: "%s"' % expected_path)
        self.assertEqual(records[absolute + 1], 'p11wrap_load(): using original module path: "%s"' % expected_path)
        self.assertIn('p11wrap_load(): error "Error loading library: mods/hsm.so: cannot open shared object file: '
                      'No such file or directory"', records)

    def test_load_errors(self):
        # Each message names the file; one that cannot be loaded also gives the loader's reason.
        self.write("short.so", "plain text\n")
        self.write("not-a-library.so", "plain text\n" * 100)
        cases = [
            ("empty path", '""', {}, "Invalid DLL path specified"),
            ("missing file", '"%s/missing.so"' % self.tmp, {},
             "Error loading library: %s/missing.so: cannot open shared object file: No such file or directory" % self.tmp),
            ("not a library", '"%s/not-a-library.so"' % self.tmp, {},
             "Error loading library: %s/not-a-library.so: invalid ELF header" % self.tmp),
            ("shorter than a library", '"%s/short.so"' % self.tmp, {},
             "Error loading library: %s/short.so: file too short" % self.tmp),
            ("a folder", '"%s"' % self.tmp, {}, "Error loading library: %s: cannot read file data: Is a directory" % self.tmp),
            ("found by the loader's search", '"libkvx-no-such-module.so"', {},
             "Error loading library: libkvx-no-such-module.so: cannot open shared object file: No such file or directory"),
            ("no C_GetFunctionList", '"%s"' % NOT_PKCS11, {}, "not a PKCS#11 library: " + NOT_PKCS11),
            ("C_Initialize fails", '"%s"' % HOSTILE, {"HOSTILE_P11_INITIALIZE_RV": "6"},
             "error calling C_Initialize(): " + HOSTILE),
            ("crash in C_GetFunctionList", '"%s"' % HOSTILE, {"HOSTILE_P11_CRASH_IN_GETFUNCTIONLIST": "1"},
             "error calling C_GetFunctionList(): " + HOSTILE),
            ("no function list", '"%s"' % HOSTILE, {"HOSTILE_P11_NULL_LIST": "1"},
             "error calling C_GetFunctionList(): " + HOSTILE),
        ]
        for name, path, env, message in cases:
            with self.subTest(name):
                for f in os.listdir(os.path.join(self.tmp, "nvlog")):
                    os.remove(os.path.join(self.tmp, "nvlog", f))
                _, out, _ = self.run_p11("""
local ok, message = pcall(p11wrap.load, %s)
print(ok, message)
print("goes on")
""" % path, env=env)
                self.assertEqual(out, b"false\t%s\ngoes on\n" % message.encode())
                records = self.records()
                # An empty path is refused before the load starts.
                self.assertEqual('p11wrap_load(): error "%s"' % message in records, name != "empty path")
                loaded = any(r.startswith("p11wrap_load(): closing library 0x") for r in records)
                self.assertEqual(loaded, not message.startswith(("Invalid DLL", "Error loading library")))
                if name == "C_Initialize fails":
                    self.assertIn("p11wrap_load(): C_Initialize(): 0x6", records)
                if name == "crash in C_GetFunctionList":
                    self.assertTrue(any(r.startswith('EXIT_P11: !!!!catched EXCEPTION 0x0xc0000005! File:"module.cpp"')
                                        for r in records), records)
                    self.assertIn("p11wrap_load(): pGetFunctionList() rv=0xc0000005, pFunc=0x0", records)

    def test_module_already_initialised_and_skipped_probe(self):
        self.assertPasses("""
local first, slot, session = fresh_token()
local second = p11wrap.load(os.getenv("KVX_SOFTHSM"))
check(string.find(tostring(first), "finalize:1)", 1, true), tostring(first))
check(string.find(tostring(second), "finalize:0)", 1, true), tostring(second))
local slots = {slot}
second:close(true)
raises("P11 LIB closed!", second.get_slot_list, second)
-- Neither finalised nor were the sessions closed.
eq(ok(first:get_session_info(session)).slotID, slots[1])
-- Skipping the probe initialises again, which the module refuses; it stays initialised.
raises("error calling C_Initialize(): " .. os.getenv("KVX_SOFTHSM"), p11wrap.load, os.getenv("KVX_SOFTHSM"), false, true)
eq(ok(first:get_session_info(session)).slotID, slots[1])
first:close(true)
-- Finalised: a new load initialises the module afresh.
local third = p11wrap.load(os.getenv("KVX_SOFTHSM"))
check(string.find(tostring(third), "finalize:1)", 1, true), tostring(third))
third:close()
third:close()
""")
        records = self.records()
        self.assertRecordsInOrder([
            "p11wrap_load(): C_GetInfo(): 0x190",
            "p11wrap_load(): C_GetInfo(): 0x0",
            "p11wrap_load(): C_GetSlotList(): 0x0",
        ], records)
        self.assertRecordsInOrder(["p11wrap_load(): C_Initialize(): 0x191",
                                   'p11wrap_load(): error "error calling C_Initialize(): %s"' % SOFTHSM], records)
        finalizing = [i for i, r in enumerate(records) if r.startswith("p11_lib_close(): finalizing library")]
        self.assertEqual(len(finalizing), 1, "only the object that initialised the module finalises it")
        after = records[finalizing[0]:]
        self.assertRecordsInOrder([
            "p11_lib_close(): closing all session on all slots",
            "p11_lib_close(): C_GetSlotList(NULL) : 0x0x0",
            "p11_lib_close(): C_GetSlotList() : 0x0x0",
        ], after)
        # Both slots (the token's and the free one), in the module's order, then the unload.
        closing = [r for r in after[4:6] if r.startswith("p11_lib_close(): C_CloseAllSessions(slotID:")]
        self.assertEqual(len(closing), 2, after[:8])
        self.assertTrue(all(r.endswith(") : 0x0x0") for r in closing), closing)
        self.assertTrue(after[6].startswith("p11_lib_close(): closing library @ 0x"), after[6])
        self.assertTrue(after[6].endswith(' ("%s")...' % SOFTHSM), after[6])

    def test_load_and_close_log_every_step(self):
        self.assertPasses("""
local lib = p11wrap.load(os.getenv("KVX_HOSTILE_P11"))
ok(lib:get_slot_list())
ok(lib:encrypt_buffer(2, 2, {}, "x", 2))
lib:close(true)
""")
        # Every record of the load and after, in order; PTR stands for a pointer.
        path = '"%s"' % HOSTILE
        expected = [
            "p11wrap_load(): library: " + path,
            "p11wrap_load(): using original module path: " + path,
            "p11wrap_load(): library loaded @ PTR ...",
            'file: %s, ver: "0000.0000.0000.0000"' % path,
            "p11wrap_load(): pGetFunctionList=PTR ...",
            "p11wrap_load(): pGetFunctionList() rv=0x0, pFunc=PTR",
            "p11wrap_load(): C_GetInfo(): 0x190",
            "p11wrap_load(): library %s loaded @ PTR" % path,
            "p11_lib_get_slot_list(): P11_LIB: PTR, bTokenPresent: 0",
            "p11_lib_get_slot_list(): C_GetSlotList(NULL) rv: 0x0",
            "p11_lib_get_slot_list(): C_GetSlotList(!NULL) rv: 0x0",
            "p11_lib_encrypt_buffer(): hSession: 0x2, mechanism: 0x0, hKey: 0x2, allocatedSize: 2",
            "p11_lib_encrypt_buffer(): C_EncryptInit: rv: 0x0",
            "p11_lib_encrypt_buffer(): C_Encrypt: rv: 0x0",
            'p11_lib_encrypt_buffer(): encrypted: 0x2, "\\x65\\x65"',
            "p11_lib_close(): P11_LIB: PTR ...",
            "p11_lib_close(): finalizing library @ PTR ...",
            "p11_lib_close(): closing all session on all slots",
            "p11_lib_close(): C_GetSlotList(NULL) : 0x0x0",
            "p11_lib_close(): C_GetSlotList() : 0x0x0",
            "p11_lib_close(): C_CloseAllSessions(slotID:1) : 0x0x0",
            "p11_lib_close(): closing library @ PTR (%s)..." % path,
        ]
        records = self.records()
        records = records[records.index(expected[0]):]
        self.assertEqual(len(records), len(expected), "\n".join(records))
        pointers = []
        for record, line in zip(records, expected):
            pattern = "(0x[0-9a-f]+)".join(re.escape(part) for part in line.split("PTR"))
            match = re.fullmatch(pattern, record)
            self.assertIsNotNone(match, (record, line))
            pointers += match.groups()
        library, _, _, loaded, object_, close_object, finalized, closed = pointers
        # One library handle and one object throughout.
        self.assertEqual({loaded, finalized, closed}, {library})
        self.assertEqual(object_, close_object)


class FaultGuard(P11TestCase):
    def test_faults_become_results_and_the_script_goes_on(self):
        self.assertPasses("""
local lib = p11wrap.load(os.getenv("KVX_HOSTILE_P11"))
local faults = {
  {name = "segfault in C_GetSlotList", f = function() return lib:get_slot_list(true) end, code = 0xC0000005},
  {name = "segfault in C_Sign", f = function() return lib:sign_buffer(1, 2, {}, "x", 64) end, code = 0xC0000005},
  {name = "divide by zero", f = function() return lib:encrypt_buffer(1, 2, {}, "x") end, code = 0xC0000094},
  {name = "illegal instruction", f = function() return lib:decrypt_buffer(1, 2, {}, "x", 8) end,
   code = 0xC000001D},
}
each(faults, function(c)
  eq(select("#", c.f()), 1, "only the code")
  eq(c.f(), c.code)
  -- The module is still there to call.
  local slots = ok(lib:get_slot_list())
  eq(slots[1], 1)
end)
-- Absurd lengths are never allocated.
each({
  {name = "count 2^60", f = function() return lib:get_mechanism_list(2) end, rv = CKR.HOST_MEMORY},
  {name = "count unavailable", f = function() return lib:get_mechanism_list(3) end, rv = CKR.HOST_MEMORY},
  {name = "length 2^62", f = function() return lib:get_attribute_value(1, 1, CKA.VALUE) end, rv = CKR.HOST_MEMORY},
  {name = "length unavailable", f = function() return lib:get_attribute_value(1, 1, CKA.LABEL) end,
   rv = CKR.HOST_MEMORY},
  {name = "allocated size too big", f = function() return lib:encrypt_buffer(1, 2, {}, "x", 2^40) end,
   rv = CKR.HOST_MEMORY},
}, function(c)
  eq(select("#", c.f()), 1)
  eq(c.f(), c.rv)
end)
eq(select(2, lib:get_attribute_value(1, 1, CKA.LABEL, true)), -1, "the size itself is only reported")
-- A module that claims more output than the buffer holds gives no more than the buffer.
eq(select(2, lib:encrypt_buffer(2, 2, {}, "x", 16)), string.rep("e", 16))
-- A size query runs the operation to its end, which a claim that large cannot have.
eq(lib:encrypt_buffer(2, 2, {}, "x"), CKR.HOST_MEMORY)
-- A failing C_FindObjects does not leave the search open.
eq(lib:find_objects(1, {}), CKR.DEVICE_ERROR)
eq(lib:find_objects(1, {}), CKR.DEVICE_ERROR)
lib:close(true)
""")
        records = self.records()
        faults = [r for r in records if r.startswith("EXIT_P11: ")]
        self.assertEqual(len(faults), 8, faults)
        for code in ("0xc0000005", "0xc0000094", "0xc000001d"):
            self.assertTrue(any(re.match('EXIT_P11: !!!!catched EXCEPTION 0x%s! File:"(buffer_)?operations.cpp", line:'
                                         % code, r) for r in faults), faults)
        self.assertRecordsInOrder([
            "p11_lib_get_slot_list(): C_GetSlotList(NULL) rv: 0xc0000005",
            "p11_lib_sign_buffer(): C_Sign: rv: 0xc0000005",
            "p11_lib_encrypt_buffer(): C_Encrypt: rv: 0xc0000094",
            "p11_lib_decrypt_buffer(): C_Decrypt: rv: 0xc000001d",
        ], records)
        # A mechanism table without "mechanism" is mechanism 0.
        self.assertIn("p11_lib_sign_buffer(): hSession: 0x1, mechanism: 0x0, hKey: 0x2, allocatedSize: 64", records)

    def test_faults_in_every_later_method_become_results(self):
        # Every function the module does not name faults; the methods reach each of them.
        calls = """
local lib = p11wrap.load(os.getenv("KVX_HOSTILE_P11"))
local code = tonumber(__argv[1])
local m = {mechanism = CKM.SHA256}
each({
  {name = "verify_buffer", f = function() return lib:verify_buffer(1, 2, m, "data", "sig") end},
  {name = "digest_buffer", f = function() return lib:digest_buffer(1, m, "data") end},
  {name = "generate_random", f = function() return lib:generate_random(1, 16) end},
  {name = "seed_random", f = function() return lib:seed_random(1, "seed") end},
  {name = "wrap_key", f = function() return lib:wrap_key(1, m, 2, 3) end},
  {name = "unwrap_key", f = function() return lib:unwrap_key(1, m, 2, "wrapped", {}) end},
  {name = "derive_key", f = function() return lib:derive_key(1, m, 2, {}) end},
  {name = "copy_object", f = function() return lib:copy_object(1, 2, {}) end},
  {name = "get_object_size", f = function() return lib:get_object_size(1, 2) end},
  {name = "sign_update", f = function() return lib:sign_update(1, "data") end},
  {name = "sign_final", f = function() return lib:sign_final(1) end},
  {name = "verify_init", f = function() return lib:verify_init(1, 2, m) end},
  {name = "verify_update", f = function() return lib:verify_update(1, "data") end},
  {name = "verify_final", f = function() return lib:verify_final(1, "sig") end},
  {name = "encrypt_update", f = function() return lib:encrypt_update(1, "data") end},
  {name = "encrypt_final", f = function() return lib:encrypt_final(1) end},
  {name = "decrypt_update", f = function() return lib:decrypt_update(1, "data") end},
  {name = "decrypt_final", f = function() return lib:decrypt_final(1) end},
  {name = "digest_init", f = function() return lib:digest_init(1, m) end},
  {name = "digest_update", f = function() return lib:digest_update(1, "data") end},
  {name = "digest_final", f = function() return lib:digest_final(1) end},
  {name = "wait_for_slot_event", f = function() return lib:wait_for_slot_event() end},
}, function(c)
  eq(select("#", c.f()), 1, "only the code")
  eq(c.f(), code)
  eq(ok(lib:get_slot_list())[1], 1, "the module is still there to call")
end)
eq(lib:sign_init(1, 2, m), 0, "an init the module names")
lib:close(true)
"""
        for fault, code in (("segv", 0xC0000005), ("fpe", 0xC0000094), ("ill", 0xC000001D)):
            with self.subTest(fault):
                for f in os.listdir(os.path.join(self.tmp, "nvlog")):
                    os.remove(os.path.join(self.tmp, "nvlog", f))
                _, out, _ = self.run_p11(calls + "done()\n", str(code), env={"HOSTILE_P11_FAULT": fault})
                self.assertTrue(out.endswith(b"PASS\n"), out)
                faults = [r for r in self.records() if r.startswith("EXIT_P11: ")]
                self.assertEqual(len(faults), 44, faults)
                self.assertTrue(all(("0x%x!" % code) in r for r in faults), faults)

    def test_a_module_without_slots(self):
        self.assertPasses("""
local lib = p11wrap.load(os.getenv("KVX_HOSTILE_P11"))
local rv, slots = lib:get_slot_list()
eq(rv, 0)
eq(table.getn(slots), 0)
lib:close(true)
""", env={"HOSTILE_P11_NO_SLOTS": "1"})
        self.assertRecordsInOrder([
            "p11_lib_get_slot_list(): C_GetSlotList(NULL) rv: 0x0",
            "p11_lib_get_slot_list(): C_GetSlotList(!NULL) rv: 0x0",
            "p11_lib_close(): C_GetSlotList(NULL) : 0x0x0",
        ])

    def test_a_fault_outside_a_guarded_call_still_ends_the_process(self):
        self.write("m.kvx", module_bytes(PRELUDE + """
local lib = p11wrap.load(os.getenv("KVX_HOSTILE_P11"))
eq(lib:get_slot_list(true), 0xC0000005)
print("caught")
io.stdout:flush()
io.read()
print("not reached")
"""))
        # No core file: the crash is the expected outcome.
        no_core = lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        proc = subprocess.Popen([KVX, "m.kvx"], cwd=self.tmp, env=dict(os.environ, **self.env), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=no_core)
        self.assertEqual(proc.stdout.readline(), b"caught\n")
        proc.send_signal(signal.SIGSEGV)
        out, err = proc.communicate(timeout=60)
        if SANITIZED:
            # The earlier handler is AddressSanitizer's: it reports the signal and exits.
            self.assertNotEqual(proc.returncode, 0)
            self.assertIn(b"AddressSanitizer", err)
        else:
            self.assertEqual(proc.returncode, -signal.SIGSEGV)
        self.assertEqual(out, b"")


class StandIns(P11TestCase):
    def calls(self):
        path = os.path.join(self.tmp, "calls")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            lines = f.read().splitlines()
        os.remove(path)
        return lines

    def test_one_signature_per_size_query_pair(self):
        script = """
local lib = p11wrap.load(os.getenv("KVX_COUNTING_P11"))
local s = ok(lib:open_session(1))
local m = {mechanism = CKM.SHA256_RSA_PKCS}
local seen = {}
for i = 1, 3 do
  local size = ok(lib:sign_buffer(s, 9, m, "data " .. i))
  eq(size, 64)
  local signature = ok(lib:sign_buffer(s, 9, m, "data " .. i, size))
  eq(#signature, 64)
  check(not seen[signature], "a signature of its own")
  seen[signature] = true
end
-- Too small a buffer, then one with room: one signature as well.
eq(lib:sign_buffer(s, 9, m, "small", 16), CKR.BUFFER_TOO_SMALL)
eq(#ok(lib:sign_buffer(s, 9, m, "small", 64)), 64)
-- A size query nobody follows, then other data: the next call starts afresh.
eq(ok(lib:sign_buffer(s, 9, m, "asked only")), 64)
eq(#ok(lib:sign_buffer(s, 9, m, "other", 64)), 64)
lib:close(true)
done()
"""
        # (module behaviour, signatures the module made)
        for name, env, made in (("the query keeps the operation", {}, 6),
                                ("the query ends the operation", {"COUNTING_P11_QUERY_ENDS": "1"}, 5)):
            with self.subTest(name):
                env = dict(env, COUNTING_P11_LOG=os.path.join(self.tmp, "calls"))
                _, out, _ = self.run_p11(script, env=env)
                self.assertTrue(out.endswith(b"PASS\n"), out)
                calls = self.calls()
                self.assertEqual(calls.count("C_Sign buffer rv=0x0"), made, calls)
                self.assertNotIn("C_SignInit rv=0x90", calls)

    def test_searches_templates_slot_events_and_module_information(self):
        self.assertPasses("""
local lib = p11wrap.load(os.getenv("KVX_COUNTING_P11"))
local found = ok(lib:find_objects(1, {}))
eq(table.getn(found), 1000, "every object, in batches")
eq(found[1], 1000)
eq(found[1000], 1)
local wide = {}
for i = 1, 300 do wide[CKA.VENDOR_DEFINED + i] = "x" end
eq(table.getn(ok(lib:find_objects(1, wide))), 1000)
eq(ok(lib:wait_for_slot_event()), 1)
eq(lib:wait_for_slot_event(CKF.DONT_BLOCK.asnumber), CKR.NO_EVENT)
local info = ok(lib:get_info())
eq(info.cryptokiVersion.major .. "." .. info.cryptokiVersion.minor, "3.0")
eq(info.libraryVersion.major .. "." .. info.libraryVersion.minor, "1.2")
eq(info.manufacturerID, "kvx tests" .. string.rep(" ", 23))
eq(info.libraryDescription, "counting stand-in" .. string.rep(" ", 15))
eq(info.flags.asnumber, 0)
lib:close(true)
""", env={"COUNTING_P11_LOG": os.path.join(self.tmp, "calls")})
        calls = self.calls()
        self.assertIn("C_FindObjectsInit attributes=300", calls)
        # The search goes on until the module gives fewer than asked.
        batches = [c for c in calls if c.startswith("C_FindObjects max=")]
        self.assertGreater(len(batches), 2)
        self.assertRecordsInOrder([
            "p11_lib_wait_for_slot_event(): flags: 0x0",
            "p11_lib_wait_for_slot_event(): C_WaitForSlotEvent: rv: 0x0, slotId: 1",
            "p11_lib_wait_for_slot_event(): flags: 0x1",
            "p11_lib_wait_for_slot_event(): C_WaitForSlotEvent: rv: 0x8, slotId: 0",
            "p11_lib_get_info(): C_GetInfo: rv: 0x0",
        ])


if __name__ == "__main__":
    unittest.main()
