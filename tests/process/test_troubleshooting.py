"""The README's Troubleshooting entries against what kvx prints: each entry's scenario is run
here, and every text the entry quotes is one kvx (or kvx-log) printed in it."""
import os
import re
import signal
import subprocess
import time
import unittest

from Cryptodome.Cipher import DES3

from kvxtest import (BUILD_DIR, KVX, LOG_VARIABLES, MARKER, SOURCE_DIR, build_setting, environment_without,
                     module_bytes)
from p11test import HOSTILE, PRELUDE, SOFTHSM, P11TestCase
from test_sealed_module import HEADER

KVX_LOG = os.path.join(os.path.dirname(KVX), "kvx-log")
SIM_KVX = os.path.join(BUILD_DIR, "kvx-sim")


def flat(text):
    return " ".join(text.split())


def troubleshooting_entries():
    """The README's Troubleshooting section: {title: the entry's text, white space flattened}."""
    with open(os.path.join(SOURCE_DIR, "README.md")) as f:
        readme = f.read()
    section = readme.split("\n## Troubleshooting\n", 1)[1].split("\n## ", 1)[0]
    entries = {}
    for item in re.split(r"\n- ", "\n" + section)[1:]:
        title = re.match(r"\*\*(.+?)\*\*", item).group(1)
        entries[title] = flat(item)
    return entries


def default_setting(name):
    with open(os.path.join(SOURCE_DIR, "cmake", "build_settings.cmake")) as f:
        return re.search(r'^set\(%s\s+"([^"]*)"' % re.escape(name), f.read(), re.M).group(1)


class Troubleshooting(P11TestCase):
    ENTRIES = troubleshooting_entries()

    def shows(self, entry, text, output):
        """The entry quotes text, and kvx printed it."""
        self.assertIn(flat(text), self.ENTRIES[entry], "the README's entry does not quote it")
        printed = output.decode(errors="replace") if isinstance(output, bytes) else output
        self.assertIn(flat(text), flat(printed))

    def kvx(self, code, *args, program=None, env=None, wrapper=()):
        self.write("m.kvx", module_bytes(code))
        full_env = dict(os.environ, **(env or {}))
        proc = subprocess.run([*wrapper, program or KVX, "m.kvx", *args], cwd=self.tmp, env=full_env,
                              capture_output=True, timeout=60)
        # The entries show the program as "kvx".
        return proc.returncode, proc.stdout, proc.stderr.replace((program or KVX).encode(), b"kvx")

    def test_every_entry_is_checked_here(self):
        checked = {"Switch the log on and read it.": self.test_log, "A failed module.": self.test_failed_module,
                   "pcscd not running.": self.test_pcscd_not_running, "No reader found.": self.test_no_reader,
                   "Token not found.": self.test_token_not_found, "curl is nil.": self.test_curl_is_nil,
                   '"file format not recognized".': self.test_file_format_not_recognized,
                   "A PKCS#11 call hangs.": self.test_pkcs11_call_hangs}
        self.assertEqual(sorted(self.ENTRIES), sorted(checked))

    def test_log(self):
        entry = "Switch the log on and read it."
        os.makedirs(os.path.join(self.tmp, "on", "nvlog"))
        env = environment_without(LOG_VARIABLES)
        env["TEMP"] = os.path.join(self.tmp, "on")
        rc, _, err = self.kvx("log.output('first record')\nlog.output('second record')", env=env)
        self.assertEqual((rc, err), (0, b""))
        folder = os.path.join(self.tmp, "on", "nvlog")
        (name,) = os.listdir(folder)
        path = os.path.join(folder, name)
        with open(path, "rb") as f:
            data = f.read()
        cut = self.write("cut.log.bin", data[:-5])
        proc = subprocess.run([KVX_LOG, cut], capture_output=True)
        self.assertEqual(proc.returncode, 1)
        self.shows(entry, "kvx-log: FILE: the file ends inside a record: it was cut short (the text up to there is "
                          "above)", proc.stderr.replace(cut.encode(), b"FILE"))
        other = self.write("other.log.bin", data[:8] + bytes(b ^ 0x55 for b in data[8:16]) + data[16:])
        proc = subprocess.run([KVX_LOG, other], capture_output=True)
        self.assertEqual(proc.returncode, 2)
        self.shows(entry, "kvx-log: FILE: written by a kvx build with other log settings (the salt in its header "
                          "differs): read it with that build's kvx-log", proc.stderr.replace(other.encode(), b"FILE"))
        versions = [subprocess.run([program, "--version"], capture_output=True, check=True).stdout.decode()
                    for program in (KVX, KVX_LOG)]
        self.assertEqual(versions[0].splitlines()[1:], versions[1].splitlines()[1:])
        for setting, line in [("KVX_LOG_KEY", "KVX_LOG_KEY check value: BECF5E"),
                              ("KVX_LOG_SALT", "KVX_LOG_SALT: 25EE0A7E13DAA097")]:
            prefix = line.rsplit(" ", 1)[0]
            self.assertIn(prefix, self.ENTRIES[entry])
            self.assertIn(prefix, versions[0])
            if build_setting(setting) == default_setting(setting):
                self.shows(entry, line, versions[0])

    def test_failed_module(self):
        entry = "A failed module."
        rc, _, err = self.kvx("local ok = false\nif not ok then error('card said no') end")
        self.assertEqual(rc, 1)
        self.shows(entry, "kvx: m.kvx:3: card said no", err.split(b"\n")[0])
        self.assertIn(b"stack traceback:", err)
        rc, out, err = self.kvx("x = = 1\nprint('ran')")
        self.assertEqual((rc, out), (1, b""))
        self.shows(entry, "kvx: m.kvx:2: unexpected symbol near '='", err)

    def test_pcscd_not_running(self):
        # pcsc-lite's client, told to reach its daemon where none listens.
        rc, out, err = self.kvx("print(pcsc.establishcontext())",
                                env={"PCSCLITE_CSOCK_NAME": os.path.join(self.tmp, "no-pcscd.comm")})
        self.assertEqual((rc, err), (0, b""))
        self.shows("pcscd not running.", "`nil\t-2146435043`", b"`" + out.rstrip(b"\n") + b"`")

    def test_no_reader(self):
        entry = "No reader found."
        self.write("none.card", "# no readers\n")
        rc, out, err = self.kvx("local context = assert(pcsc.establishcontext())\nprint(context:listreaders())",
                                program=SIM_KVX, env={"KVX_SIMREADER_CARD": os.path.join(self.tmp, "none.card")})
        self.assertEqual((rc, err), (0, b""))
        self.shows(entry, "`nil\t-2146435026`", b"`" + out.rstrip(b"\n") + b"`")
        # The built-in description's second reader holds no card.
        rc, out, err = self.kvx("local context = assert(pcsc.establishcontext())\n"
                                "print(context:connect('Simulated Reader 1'))", program=SIM_KVX,
                                env={"KVX_SIMREADER_CARD": ""})
        self.assertEqual((rc, err), (0, b""))
        self.shows(entry, "`nil\t-2146435060`", b"`" + out.rstrip(b"\n") + b"`")

    def test_token_not_found(self):
        entry = "Token not found."
        self.assertFalse(os.path.exists("/usr/lib/softhsm/libsofthsm.so"))
        rc, _, err = self.kvx('local lib = p11wrap.load("/usr/lib/softhsm/libsofthsm.so")')
        self.assertEqual(rc, 1)
        self.shows(entry, "Error loading library: /usr/lib/softhsm/libsofthsm.so: cannot open shared object file: No "
                          "such file or directory", err)
        self.write("text.so", "not a library\n" * 100)
        self.write("short.so", "short\n")
        for name, reason in [("text.so", "invalid ELF header"), ("short.so", "file too short")]:
            rc, _, err = self.kvx('p11wrap.load(__argv[1])', os.path.join(self.tmp, name))
            self.shows(entry, reason, err)
        rc, _, err = self.kvx('p11wrap.load("libz.so.1")')
        self.shows(entry, "not a PKCS#11 library: libz.so.1", err)
        rc, _, err = self.kvx('p11wrap.load(__argv[1])', HOSTILE, env=dict(self.env, HOSTILE_P11_INITIALIZE_RV="6"))
        self.shows(entry, "error calling C_Initialize(): PATH", err.replace(HOSTILE.encode(), b"PATH"))
        records = self.records()
        self.assertIn("p11wrap_load(): C_Initialize(): 0x6", records)
        self.assertIn("`p11wrap_load(): C_Initialize(): 0x...`", self.ENTRIES[entry])
        _, out, _ = self.run_p11("""
local lib, slot, session = fresh_token()
lib:logout(session)
print(lib:login(session, CKU.USER, "wrong"))
""")
        self.shows(entry, "printed as `160`", b"printed as `" + out.rstrip(b"\n") + b"`")

    def test_pkcs11_call_hangs(self):
        entry = "A PKCS#11 call hangs."
        self.write("m.kvx", module_bytes('local lib = p11wrap.load(__argv[1])\nprint("calling")\n'
                                         'io.stdout:flush()\nlib:get_token_info(1)\n'))
        env = dict(os.environ, **self.env, THROWING_P11_HANG="1")
        proc = subprocess.Popen([KVX, "m.kvx", os.environ["KVX_THROWING_P11"]], cwd=self.tmp, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self.assertEqual(proc.stdout.readline(), b"calling\n")
            # The call's record comes just before the call: from then on kvx is in the module.
            for _ in range(600):
                if "p11_lib_get_token_info(): slotId: 1" in self.records():
                    break
                time.sleep(0.05)
            proc.send_signal(signal.SIGINT)
            with self.assertRaises(subprocess.TimeoutExpired, msg="the first Ctrl-C ends nothing"):
                proc.wait(timeout=1)
            proc.send_signal(signal.SIGINT)
            proc.wait(timeout=60)
        finally:
            proc.kill()
            proc.communicate()
        self.assertEqual(proc.returncode, -signal.SIGINT)  # the shell shows 128 + 2
        self.assertIn("a second time", self.ENTRIES[entry])
        self.shows(entry, "p11_lib_get_token_info(): slotId: 1", self.records()[-1])

    def test_curl_is_nil(self):
        # A mount namespace of kvx's own where libcurl's file is an empty one: no libcurl loads.
        if subprocess.run(["unshare", "-rm", "true"], capture_output=True).returncode != 0:
            self.skipTest("no user and mount namespaces here")
        import glob
        empty = self.write("empty", b"")
        covers = " && ".join('mount --bind "%s" "%s"' % (empty, os.path.realpath(path))
                             for path in sorted(set(glob.glob("/usr/lib/*/libcurl.so.4"))))
        wrapper = ("unshare", "-rm", "sh", "-c", covers + ' && exec "$@"', "sh")
        rc, _, err = self.kvx("local transfer = curl.new()", wrapper=wrapper)
        self.assertEqual(rc, 1)
        self.shows("curl is nil.", "kvx: m.kvx:2: attempt to index global 'curl' (a nil value)", err)

    def test_file_format_not_recognized(self):
        entry = '"file format not recognized".'
        self.write("m.lua", "print('no marker')\n")
        proc = subprocess.run([KVX, "m.lua"], cwd=self.tmp, capture_output=True)
        self.assertEqual(proc.returncode, 1)
        self.shows(entry, "Error: file format not recognized: m.lua\n(a module begins with the line ABCDEF1234567890)",
                   proc.stderr)
        self.assertEqual(subprocess.run([KVX, "-s", "m.lua"], cwd=self.tmp).returncode, 0)
        with open(os.path.join(self.tmp, "m.lua.enc"), "rb") as f:
            sealed = f.read()
        self.write("m.lua.enc", sealed[:-3])
        proc = subprocess.run([KVX, "m.lua.enc"], cwd=self.tmp, capture_output=True)
        self.assertEqual(proc.returncode, 1)
        self.shows(entry, "Error: corrupted file: m.lua.enc", proc.stderr)
        # Sealed by another build: the same format under another module key (Cryptodome).
        other_key = bytes.fromhex("0123456789ABCDEFFEDCBA987654321089ABCDEF01234567")
        text = b"\xff" * 8 + b"print('sealed elsewhere')\n"
        body = DES3.new(other_key, DES3.MODE_CBC, iv=bytes(8)).encrypt(text + b"\x80" + bytes(-(len(text) + 1) % 8))
        self.write("m.lua.enc", HEADER + body)
        proc = subprocess.run(["kvx", "m.lua.enc"], executable=KVX, cwd=self.tmp, capture_output=True)
        self.assertEqual((proc.returncode, proc.stdout), (1, b""))
        self.shows(entry, "kvx: m.lua.enc:1: ", proc.stderr)
        version = subprocess.run([KVX, "--version"], capture_output=True, check=True).stdout
        self.shows(entry, "KVX_MODULE_KEY check value: ...",
                   re.sub(rb"KVX_MODULE_KEY check value: [0-9A-F]{6}", b"KVX_MODULE_KEY check value: ...", version))


if __name__ == "__main__":
    unittest.main()
