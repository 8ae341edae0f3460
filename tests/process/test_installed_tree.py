"""The installed tree: cmake --install into a staging folder (DESTDIR), then moved elsewhere
as a whole, runs the examples from its own share/doc. kvx finds its own folder (lib/kvx)
through the bin/kvx link, kvx.conf comes only with the simulated-reader component, kvx-log
reads the log the installed kvx wrote, and the man pages format without warnings."""
import os
import shutil
import subprocess
import tempfile
import unittest

from kvxtest import BUILD_DIR, LOG_VARIABLES, environment_without, module_bytes

SOFTHSM = os.environ.get("KVX_SOFTHSM", "/usr/lib/softhsm/libsofthsm2.so")


def install(stage, *extra):
    env = dict(os.environ, DESTDIR=stage)
    proc = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", "/usr/local", *extra],
                          env=env, capture_output=True, text=True, timeout=120)
    if proc.returncode != 0:
        raise AssertionError(proc.stdout + proc.stderr)


class InstalledTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="kvx-install-")
        cls.tmp = cls._tmp.name
        stage = os.path.join(cls.tmp, "stage")
        install(stage)
        cls.plain_files = sorted(files_below(os.path.join(stage, "usr/local")))
        with open(os.path.join(BUILD_DIR, "install_manifest.txt")) as f:
            cls.manifest = sorted(os.path.relpath(line, "/usr/local") for line in f.read().splitlines())
        install(stage, "--component", "simulated-reader")
        # Relocatable: the tree works wherever it is moved to.
        cls.prefix = os.path.join(cls.tmp, "moved")
        shutil.move(os.path.join(stage, "usr/local"), cls.prefix)
        cls.kvx = os.path.join(cls.prefix, "bin/kvx")
        cls.examples = os.path.join(cls.prefix, "share/doc/kvx/examples")

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def run_installed(self, *args, env=None, program=None, cwd=None):
        full_env = environment_without(LOG_VARIABLES)
        full_env["SystemDrive"] = os.path.join(self.tmp, "no-drive")
        full_env.update(env or {})
        proc = subprocess.run([program or self.kvx, *args], env=full_env, cwd=cwd or self.tmp,
                              capture_output=True, timeout=120)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    def module(self, name, code):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(module_bytes(code))
        return path

    def test_layout(self):
        for path in ["bin/kvx", "bin/kvx-log", "lib/kvx/kvx", "lib/kvx/kvx_simreader.so",
                     "lib/kvx/derururade.so", "include/kvx/plugin.h",
                     "share/man/man1/kvx.1", "share/man/man1/kvx-log.1", "share/doc/kvx/README.md",
                     "share/doc/kvx/examples/hello.kvx",
                     "share/doc/kvx/examples/tour/run-tour"]:
            self.assertIn(path, self.plain_files)
        self.assertEqual(os.readlink(self.kvx), "../lib/kvx/kvx")
        # The manifest (what an uninstall removes) lists every file, the link too.
        self.assertEqual(self.manifest, self.plain_files)
        # The configuration that switches kvx to the simulated reader comes only when asked for.
        self.assertNotIn("lib/kvx/kvx.conf", self.plain_files)
        with open(os.path.join(self.prefix, "lib/kvx/kvx.conf")) as f:
            self.assertEqual(f.read(), "altscard=kvx_simreader.so\n")

    def test_own_folder_is_lib_kvx_behind_the_link(self):
        own = os.path.join(self.prefix, "lib/kvx")
        code = ('print(modules.exepath())\n'
                'local context = assert(pcsc.establishcontext())\n'
                'print(context:listreaders()[1])\n'
                'print(w32.request_plugin_valid())\n')
        rc, out, err = self.run_installed(self.module("own.kvx", code))
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, os.path.join(own, "kvx") + "\nSimulated Reader 0\ntrue\n")

    def test_examples_run_from_the_installed_tree(self):
        rc, out, err = self.run_installed(os.path.join(self.examples, "hello.kvx"), "installer")
        self.assertEqual((rc, out, err), (0, "hello, installer!\n", ""))
        demo = os.path.join(self.tmp, "demo")
        os.makedirs(os.path.join(demo, "tokens"))
        with open(os.path.join(demo, "softhsm2.conf"), "w") as f:
            f.write("directories.tokendir = %s/tokens\n" % demo)
        rc, out, err = self.run_installed(os.path.join(self.examples, "p11_sign.kvx"), demo, SOFTHSM,
                                          env={"SOFTHSM2_CONF": os.path.join(demo, "softhsm2.conf")})
        self.assertEqual(rc, 0, err)
        self.assertIn("signature verified by OpenSSL", out)
        # The card session on the simulated reader, which the simulated-reader component's
        # kvx.conf names.
        rc, out, err = self.run_installed(os.path.join(self.examples, "card_session.kvx"),
                                          env={"KVX_SIMREADER_CARD": os.path.join(self.examples, "card_session.card")})
        self.assertEqual((rc, err), (0, ""))
        self.assertIn('reader "Simulated Reader 0": card, ATR 3B8A', out)

    def test_the_tour_runs_from_the_installed_tree(self):
        tour = os.path.join(self.examples, "tour", "run-tour")
        self.assertTrue(os.access(tour, os.X_OK))
        rc, out, err = self.run_installed(env={"KVX_SOFTHSM": SOFTHSM, "TMPDIR": self.tmp}, program=tour)
        self.assertEqual((rc, err), (0, ""))
        lines = out.splitlines()
        for number, text in [(1, "Found the reader 'Simulated Reader 0'"), (3, "Verified the PIN"),
                             (4, "over secure messaging (29 bytes, MAC checked): 'hello from the simulated card'"),
                             (5, "Cached the card's data"), (7, "Verified the signature"),
                             (8, "the server answered: stored the result of card KVX-SIM-"),
                             (9, "Read the diagnostics log back with kvx-log")]:
            self.assertTrue(any(line.startswith("%d. " % number) and text in line for line in lines), (text, out))
        self.assertIn('"\\x00\\x20\\x00\\x01\\x04********"', out)  # the VERIFY, its PIN masked
        # Its working folder (token, cache, log) is gone afterwards.
        self.assertEqual([name for name in os.listdir(self.tmp) if name.startswith("kvx-tour.")], [])

    def test_a_tour_step_that_fails_fails_the_tour(self):
        # The tour goes by kvx's status: after a failed step it reports no success.
        tour = os.path.join(self.examples, "tour", "run-tour")
        rc, out, err = self.run_installed(env={"KVX_SOFTHSM": "/dev/null", "TMPDIR": self.tmp}, program=tour)
        self.assertNotEqual(rc, 0)
        self.assertIn("5. Cached the card's data", out)
        self.assertNotIn("6. ", out)
        self.assertNotIn("Done.", out)
        self.assertIn("Error loading library", err)
        self.assertIn("run-tour: the tour stopped", err)
        self.assertEqual([name for name in os.listdir(self.tmp) if name.startswith("kvx-tour.")], [])

    def test_installed_kvx_log_reads_the_installed_kvx_log(self):
        temp = os.path.join(self.tmp, "logtemp")
        os.makedirs(os.path.join(temp, "nvlog"))
        rc, _, err = self.run_installed(self.module("logged.kvx", 'log.output("from the installed tree")'),
                                        env={"TEMP": temp})
        self.assertEqual((rc, err), (0, ""))
        (name,) = os.listdir(os.path.join(temp, "nvlog"))
        self.assertTrue(name.startswith("kvx."), name)
        rc, out, err = self.run_installed(os.path.join(temp, "nvlog", name),
                                          program=os.path.join(self.prefix, "bin/kvx-log"))
        self.assertEqual((rc, err), (0, ""))
        self.assertTrue(out.startswith("Log file initialized...Process: '%s/lib/kvx/kvx'" % self.prefix), out[:200])
        self.assertIn("] from the installed tree\n", out)

    @unittest.skipUnless(shutil.which("man"), "man is not installed")
    def test_man_pages_have_no_warnings(self):
        for page in ("kvx.1", "kvx-log.1"):
            with self.subTest(page):
                proc = subprocess.run(["man", "--warnings", "-l", os.path.join(self.prefix, "share/man/man1", page)],
                                      env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8", MANPAGER="cat", PAGER="cat"),
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual((proc.returncode, proc.stderr), (0, ""))
                self.assertIn("SYNOPSIS", proc.stdout)


def files_below(top):
    for root, _, files in os.walk(top):
        for name in files:
            yield os.path.relpath(os.path.join(root, name), top)


if __name__ == "__main__":
    unittest.main()
