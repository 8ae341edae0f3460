"""The PC/SC loader in a real kvx: the configuration file beside the program, the handshake
with an alternative library (accepted, and each way of being refused), the system library,
entry-point resolution with its log lines, and the built-in PCI headers."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from kvxtest import LOG_VARIABLES, cleartext_switch, environment_without, kvx_in_unnamable_folder, module_bytes
from pcsc_support import E_UNEXPECTED, TEST_LIBS, PcscTestCase

ADDRESS = r"0x[0-9a-f]+"
FUNCTIONS = [("SCardEstablishContext", False), ("SCardReleaseContext", False), ("SCardListReaders", True),
             ("SCardTransmit", False), ("SCardConnect", True), ("SCardDisconnect", False),
             ("SCardReconnect", False), ("SCardBeginTransaction", False), ("SCardEndTransaction", False),
             ("SCardStatus", True), ("SCardGetStatusChange", True)]
HEADERS = ["g_rgSCardRawPci", "g_rgSCardT0Pci", "g_rgSCardT1Pci"]
SLOT_NAMES = ["pSCardEstablishContext", "pSCardReleaseContext", "pSCardListReadersA", "pSCardTransmit",
              "pSCardConnectA", "pSCardDisconnect", "pSCardReconnect", "pSCardBeginTransaction",
              "pSCardEndTransaction", "pSCardStatusA", "pSCardGetStatusChangeA"]


def attempts(name, ansi, found_as):
    """Regexes of one entry point's lines: the before line, then one line per name tried until
    the one the library exports (found_as: the exported symbol, or None)."""
    if ansi:
        tried = [("_%sA" % name, "LOAD_FUNCTION_ADDRESS_A(%s): AFTER(_+A)"),
                 ("_" + name, "LOAD_FUNCTION_ADDRESS(%s): AFTER(_)"),
                 (name + "A", "LOAD_FUNCTION_ADDRESS_A(%s): AFTER(A)"),
                 (name, "LOAD_FUNCTION_ADDRESS_A(%s): AFTER()")]
        before = re.escape('LOAD_FUNCTION_ADDRESS_A("%s"): before=' % name)
    else:
        tried = [("_" + name, "LOAD_FUNCTION_ADDRESS(%s): AFTER(_)"), (name, "LOAD_FUNCTION_ADDRESS(%s): AFTER()")]
        before = re.escape('LOAD_FUNCTION_ADDRESS("%s"): before=' % name)
    lines = [before + ADDRESS + ", hLib=" + ADDRESS]
    for symbol, text in tried:
        hit = symbol == found_as
        lines.append(re.escape(text % ('"%s"' % name)) + "=" + (ADDRESS if hit else "0x0") + ", hLib=" + ADDRESS)
        if hit:
            break
    return lines


def resolution(exports):
    """Regexes of every resolution line of step 6 and 7 for a library exporting `exports`."""
    lines = []
    for name, ansi in FUNCTIONS:
        lines += attempts(name, ansi, name if name in exports else None)
    for name, (fn, _) in zip(SLOT_NAMES, FUNCTIONS):
        lines.append(re.escape("InitWinScard: %s: " % name) + (ADDRESS if fn in exports else "0x0"))
    for name in HEADERS:
        lines += attempts(name, False, name if name in exports else None)
    for step in ("1", "2"):
        for name in ("Raw", "T0", "T1"):
            exported = "g_rgSCard%sPci" % name in exports
            lines.append(re.escape("InitWinScard: _e_g_prgSCard%sPci(%s): " % (name, step))
                         + (ADDRESS if exported or step == "2" else "0x0"))
    return lines


SYSTEM_EXPORTS = {name for name, _ in FUNCTIONS} | set(HEADERS)


class Loader(PcscTestCase):
    def loader_lines(self, records):
        return [r for r in records if r.startswith(("InitWinScard", "LOAD_FUNCTION_ADDRESS"))]

    def assertLines(self, patterns, lines):
        self.assertEqual(len(lines), len(patterns), "\n".join(lines))
        for pattern, line in zip(patterns, lines):
            self.assertRegex(line, "^" + pattern + "$")

    def conf_lines(self, install_libs):
        conf = re.escape("InitWinScard: reading configuration file: '\"%s.conf\"'" % self.kvx)
        return [conf] + [re.escape("InitWinScard: altscard: '\"%s/%s\"'" % (self.install, lib)) for lib in install_libs]

    def test_accepted_library_answers_the_challenge_and_is_the_only_library(self):
        self.beside_kvx(os.path.join(TEST_LIBS, "altscard_accept.so"))
        self.configure("# site settings\naltscard=altscard_accept.so trailing words\n")
        challenges = os.path.join(self.tmp, "challenges")
        code = """
            local ctx = pcsc.establishcontext()
            print(tostring(ctx))
            print(ctx:listreaders())
            print(ctx:connect("any reader"))
            print(ctx:release())
        """
        out, records = self.run_module(code, env={"KVX_ALTSCARD_CHALLENGES": challenges})
        # Only the establish call exists: every other operation reports SCARD_E_UNEXPECTED.
        self.assertEqual(out, "SCARDCONTEXT(0x00000052)\nnil\t%d\nnil\t%d\nnil\t%d\n"
                         % (E_UNEXPECTED, E_UNEXPECTED, E_UNEXPECTED))
        handshake = ["InitWinScard: altscard loaded @ " + ADDRESS] + attempts("SCardEstablishContext", False,
                                                                             "SCardEstablishContext")
        self.assertLines(self.conf_lines(["altscard_accept.so"]) + handshake + resolution({"SCardEstablishContext"}),
                         self.loader_lines(records))
        # The library handle of every line is the one that was loaded.
        loaded = re.search(r"altscard loaded @ (\S+)", "\n".join(records)).group(1)
        self.assertEqual({m for m in re.findall(r"hLib=(\S+)", "\n".join(records))}, {loaded})
        # The built-in headers are logged at step 2; establish went through the accepted library.
        self.assertIn("SCardEstablishContext(0x0, NULL, NULL, phContext)==0x0", records)
        self.assertIn("\t- *phContext==0x52", records)

        # Each run draws a fresh 8-byte challenge.
        self.run_module("", env={"KVX_ALTSCARD_CHALLENGES": challenges})
        with open(challenges) as f:
            drawn = f.read().split()
        self.assertEqual(len(drawn), 2)
        self.assertNotEqual(drawn[0], drawn[1])

    def test_refused_libraries_are_unloaded_and_the_system_library_is_used(self):
        cases = [
            ("altscard_unchanged.so", ["InitWinScard: discarded!"]),
            ("altscard_wrong.so", ["InitWinScard: discarded!"]),
            ("altscard_fail.so", ["InitWinScard: discarded: mypSCardEstablishContext returned: 0x8010001d",
                                  "InitWinScard: discarded!"]),
            ("altscard_none.so", ["InitWinScard: discarded: SCardEstablishContext NULL", "InitWinScard: discarded!"]),
        ]
        for lib, refusal in cases:
            with self.subTest(lib=lib):
                self.beside_kvx(os.path.join(TEST_LIBS, lib))
                self.configure("altscard=%s\n" % lib)
                _, records = self.run_module("")
                found = None if lib == "altscard_none.so" else "SCardEstablishContext"
                handshake = ["InitWinScard: altscard loaded @ " + ADDRESS] + attempts("SCardEstablishContext", False,
                                                                                     found)
                self.assertLines(self.conf_lines([lib]) + handshake + [re.escape(r) for r in refusal]
                                 + resolution(SYSTEM_EXPORTS), self.loader_lines(records))

    def test_only_the_first_altscard_line_is_used_even_when_refused(self):
        for name in ("altscard_wrong.so", "altscard_accept.so"):
            self.beside_kvx(os.path.join(TEST_LIBS, name))
        self.configure("altscard=altscard_wrong.so\naltscard=altscard_accept.so\n")
        _, records = self.run_module("")
        self.assertEqual([r for r in records if r.startswith("InitWinScard: altscard:")],
                         ["InitWinScard: altscard: '\"%s/altscard_wrong.so\"'" % self.install])
        self.assertIn("InitWinScard: discarded!", records)
        self.assertRegex("\n".join(records), r"InitWinScard: pSCardTransmit: 0x[1-9a-f]")

    def test_without_a_usable_altscard_line_the_system_library_is_used(self):
        cases = [
            ("no file", None, []),
            ("no altscard line", "# nothing here\nALTSCARD=altscard_accept.so\n altscard=altscard_accept.so\n", []),
            # The loader's reason follows the path, so a user can tell why the line was passed over.
            ("library missing", "altscard=missing.so\naltscard=altscard_accept.so\n", ["missing.so"],
             "cannot open shared object file: No such file or directory"),
            ("not a library", "altscard=notes.so\n", ["notes.so"], "file too short"),
        ]
        self.beside_kvx(os.path.join(TEST_LIBS, "altscard_accept.so"))
        with open(os.path.join(self.install, "notes.so"), "w") as f:
            f.write("x\n")
        for name, conf, libs, *reason in cases:
            with self.subTest(name):
                if conf is None:
                    if os.path.exists(self.kvx + ".conf"):
                        os.unlink(self.kvx + ".conf")
                else:
                    self.configure(conf)
                _, records = self.run_module("")
                expected = self.conf_lines(libs)
                for lib, text in zip(libs, reason):
                    expected.append(re.escape("InitWinScard: cannot load \"%s/%s\": \"%s\"" % (self.install, lib, text)))
                if conf is None:
                    expected.append(re.escape("InitWinScard: unable to open configuration file: '\"%s.conf\"'"
                                              % self.kvx))
                self.assertLines(expected + resolution(SYSTEM_EXPORTS), self.loader_lines(records))

    def test_a_system_library_without_entry_points_leaves_the_slots_empty(self):
        # A libpcsclite.so.1 first in the loader's search that exports no establish function:
        # the lazy second InitWinScard returns at once and reads nothing again.
        libs = tempfile.mkdtemp(dir=self.tmp)
        shutil.copy2(os.path.join(TEST_LIBS, "altscard_none.so"), os.path.join(libs, "libpcsclite.so.1"))
        out, records = self.run_module("print(pcsc.establishcontext())", env={"LD_LIBRARY_PATH": libs})
        self.assertEqual(out, "nil\t%d\n" % E_UNEXPECTED)
        self.assertLines(self.conf_lines([]) + [re.escape("InitWinScard: unable to open configuration file: '\"%s.conf\"'"
                                                          % self.kvx)] + resolution({"SCardReleaseContext"}),
                         self.loader_lines(records))

    def test_no_loadable_system_library(self):
        libs = tempfile.mkdtemp(dir=self.tmp)
        with open(os.path.join(libs, "libpcsclite.so.1"), "w") as f:
            f.write("not a library\n")
        self.configure("")
        out, records = self.run_module("print(pcsc.establishcontext())", env={"LD_LIBRARY_PATH": libs})
        self.assertEqual(out, "nil\t%d\n" % E_UNEXPECTED)
        # Opening the library and the establish attempt each run the loader.
        self.assertLines(2 * (self.conf_lines([]) + ["InitWinScard: unable to use WINSCARD!"]),
                         self.loader_lines(records))

class UnknownOwnPath(PcscTestCase):
    def test_without_its_own_path_kvx_reads_no_configuration_from_the_current_folder(self):
        # kvx in a folder whose path is longer than PATH_MAX cannot name its own path; a ".conf"
        # planted in the current folder must not choose the PC/SC library.
        shutil.copy2(os.path.join(TEST_LIBS, "altscard_accept.so"), os.path.join(self.tmp, "altscard_accept.so"))
        with open(os.path.join(self.tmp, ".conf"), "w") as f:
            f.write("altscard=./altscard_accept.so\n")
        challenges = os.path.join(self.tmp, "challenges")
        module = self.write("m.kvx", module_bytes("print(pcsc.establishcontext() ~= nil)"))
        folder = kvx_in_unnamable_folder(self.tmp)
        try:
            env = environment_without(LOG_VARIABLES)
            env.update(TEMP=self.tmp, USE_CLEARTEXT_LOG=cleartext_switch(), KVX_ALTSCARD_CHALLENGES=challenges)
            proc = subprocess.run(["/proc/self/fd/%d/kvx" % folder, module], cwd=self.tmp, env=env,
                                  capture_output=True, timeout=60, pass_fds=(folder,))
        finally:
            os.close(folder)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertFalse(os.path.exists(challenges))
        records = self.records()
        self.assertIn("InitWinScard: unable to open configuration file: '\".conf\"'", records)
        self.assertFalse([r for r in records if r.startswith("InitWinScard: altscard")], records)


if __name__ == "__main__":
    unittest.main()
