"""The installed tree: cmake --install into a staging folder (DESTDIR), then moved elsewhere
as a whole, runs the examples from its own share/doc. kvx finds its own folder (lib/kvx)
through the bin/kvx link and kvx-sim its own (lib/kvx/sim, whose kvx.conf names the simulated
reader), kvx-log reads the log the installed kvx wrote, a plug-in builds against the tree
through pkg-config, the bash completions complete, and the man pages format without warnings."""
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
        # Relocatable: the tree works wherever it is moved to.
        cls.prefix = os.path.join(cls.tmp, "moved")
        shutil.move(os.path.join(stage, "usr/local"), cls.prefix)
        cls.kvx = os.path.join(cls.prefix, "bin/kvx")
        cls.kvx_sim = os.path.join(cls.prefix, "bin/kvx-sim")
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
        for path in ["bin/kvx", "bin/kvx-sim", "bin/kvx-log", "lib/kvx/kvx", "lib/kvx/kvx_simreader.so",
                     "lib/kvx/derururade.so", "lib/kvx/sim/kvx", "lib/kvx/sim/kvx.conf",
                     "lib/kvx/sim/derururade.so", "include/kvx/plugin.h", "share/pkgconfig/kvx-plugin.pc",
                     "share/bash-completion/completions/kvx", "share/bash-completion/completions/kvx-sim",
                     "share/bash-completion/completions/kvx-log",
                     "share/man/man1/kvx.1", "share/man/man1/kvx-sim.1", "share/man/man1/kvx-log.1",
                     "share/doc/kvx/README.md", "share/doc/kvx/LICENSE", "share/doc/kvx/examples/hello.kvx",
                     "share/doc/kvx/libraries/README.md", "share/doc/kvx/libraries/bin.md",
                     "share/doc/kvx/examples/tour/run-tour"]:
            self.assertIn(path, self.plain_files)
        for link, target in [("bin/kvx", "../lib/kvx/kvx"), ("bin/kvx-sim", "../lib/kvx/sim/kvx"),
                             ("lib/kvx/sim/derururade.so", "../derururade.so"),
                             ("share/bash-completion/completions/kvx-sim", "kvx")]:
            self.assertEqual(os.readlink(os.path.join(self.prefix, link)), target)
        # kvx-sim is the same file under a second name, not a copy that an update could miss.
        self.assertTrue(os.path.samefile(os.path.join(self.prefix, "lib/kvx/kvx"),
                                         os.path.join(self.prefix, "lib/kvx/sim/kvx")))
        self.assertFalse(os.path.islink(os.path.join(self.prefix, "lib/kvx/sim/kvx")))
        # The manifest (what an uninstall removes) lists every file, the links too.
        self.assertEqual(self.manifest, self.plain_files)
        # Only kvx-sim's folder switches to the simulated reader.
        self.assertNotIn("lib/kvx/kvx.conf", self.plain_files)
        with open(os.path.join(self.prefix, "lib/kvx/sim/kvx.conf")) as f:
            self.assertEqual(f.read(), "altscard=../kvx_simreader.so\n")

    def test_own_folders_are_behind_the_links(self):
        code = ('print(modules.exepath())\n'
                'print(w32.request_plugin_valid())\n'
                'local context = pcsc.establishcontext()\n'
                'local readers = context and context:listreaders()\n'
                'print(readers and readers[1])\n')
        module = self.module("own.kvx", code)
        rc, out, err = self.run_installed(module)
        self.assertEqual((rc, err), (0, ""))
        exepath, plugin, reader = out.splitlines()
        self.assertEqual((exepath, plugin), (os.path.join(self.prefix, "lib/kvx/kvx"), "true"))
        self.assertNotEqual(reader, "Simulated Reader 0")  # kvx uses pcsc-lite
        rc, out, err = self.run_installed(module, program=self.kvx_sim)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, os.path.join(self.prefix, "lib/kvx/sim/kvx") + "\ntrue\nSimulated Reader 0\n")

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
        # The card session through kvx-sim, on the built-in card and on the card it was written
        # for (which resets the card halfway).
        for name, env in [("built-in card", {}),
                          ("its own card", {"KVX_SIMREADER_CARD": os.path.join(self.examples, "card_session.card")})]:
            with self.subTest(name):
                rc, out, err = self.run_installed("card_session.kvx", env=env, program=self.kvx_sim, cwd=self.examples)
                self.assertEqual((rc, err), (0, ""))
                self.assertIn('reader "Simulated Reader 0": card, ATR 3B8A', out)
                self.assertIn("read again: hello from the simulated card", out)
                self.assertEqual("the card was reset" in out, bool(env))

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

    def test_a_plugin_builds_against_the_tree_through_pkg_config(self):
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(self.prefix, "share/pkgconfig"))
        proc = subprocess.run(["pkg-config", "--cflags", "kvx-plugin"], env=env, capture_output=True, text=True)
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        cflags = proc.stdout.split()
        self.assertIn("-I" + os.path.join(self.prefix, "share/pkgconfig/../../include"), cflags)
        # The reader-notification plug-in is not installed: a site builds its own.
        plugin = os.path.join(self.prefix, "lib/kvx/norvnotifyplg.so")
        self.assertFalse(os.path.exists(plugin))
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "probe", "notify_plugin.c")
        proc = subprocess.run(["cc", "-shared", "-fPIC", "-Wall", "-Werror", *cflags, source, "-o", plugin],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        try:
            record = os.path.join(self.tmp, "notified")
            code = 'print(w32.notify_reader_attach(), w32.notify_reader_monitor("Reader 0"))\n'
            rc, out, err = self.run_installed(self.module("notify.kvx", code), env={"KVX_PLUGIN_RECORD": record})
            self.assertEqual((rc, out, err), (0, "true\ttrue\n", ""))
            with open(record) as f:
                self.assertEqual(f.read(), "attach\nmonitor Reader 0\n")
        finally:
            os.remove(plugin)

    def complete(self, line, cwd):
        """What the installed bash completion offers for the last word of line."""
        words = line.split(" ")
        completions = os.path.join(self.prefix, "share/bash-completion/completions")
        script = ('for f in "$1"/*; do . "$f"; done\n'
                  'shift\n'
                  'COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))\n'
                  'registered=$(complete -p "$1")\n'
                  'function=${registered#*-F }; function=${function%% *}\n'
                  '"$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"\n'
                  'printf "%s\\n" "${COMPREPLY[@]}"\n')
        proc = subprocess.run(["bash", "-c", script, "bash", completions, *words], cwd=cwd,
                              capture_output=True, text=True, timeout=60)
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        return sorted(word for word in proc.stdout.split("\n") if word)

    def test_bash_completion(self):
        folder = os.path.join(self.tmp, "complete")
        os.makedirs(os.path.join(folder, "mods"))
        for name in ("a.kvx", "a.kvx.enc", "notes.txt", "kvx.01_02-03_04_05.pid0000002A.log.bin"):
            open(os.path.join(folder, name), "w").close()
        for line, expected in [
            ("kvx --", ["--", "--help", "--version"]),
            ("kvx -", ["--", "--help", "--version", "-e", "-h", "-i", "-s"]),
            ("kvx ", ["a.kvx", "a.kvx.enc", "mods"]),
            ("kvx-sim a", ["a.kvx", "a.kvx.enc"]),
            ("kvx a.kvx n", ["notes.txt"]),           # the module's arguments: any file
            ("kvx -s n", ["notes.txt"]),
            ("kvx -e ", []),                           # a chunk of Lua, not a file
            ("kvx-log -", ["--", "--follow", "--help", "--version", "-f", "-h"]),
            ("kvx-log ", ["kvx.01_02-03_04_05.pid0000002A.log.bin", "mods"]),
            ("kvx-log -f k", ["kvx.01_02-03_04_05.pid0000002A.log.bin"]),
        ]:
            with self.subTest(line):
                self.assertEqual(self.complete(line, folder), sorted(expected))

    @unittest.skipUnless(shutil.which("man"), "man is not installed")
    def test_man_pages_have_no_warnings(self):
        for page in ("kvx.1", "kvx-sim.1", "kvx-log.1"):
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
