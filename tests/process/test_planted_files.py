"""Files that someone else placed where kvx keeps its own: links and FIFOs at cache entries and
serial folders, a FIFO or a link as the hive, an nvlog folder swapped for a link, and the
temporary files of cache writes that crashed. Nothing planted is followed or waited for; what
is refused behaves like a missing entry, with a log line."""
import os
import subprocess
import time
import unittest

from kvxtest import KVX, cleartext_switch, environment_without, log_records, module_bytes
from test_w32 import CLEARED, W32Case, lua


class PlantedCacheFiles(W32Case):
    def setUp(self):
        super().setUp()
        self.cache = os.path.join(self.tmp, "cache")
        self.outside = os.path.join(self.tmp, "outside")
        os.makedirs(os.path.join(self.cache, "S1"))
        os.makedirs(self.outside)
        with open(os.path.join(self.outside, "cert"), "w") as f:
            f.write("not card data")

    def test_links_and_fifos_in_the_file_store_are_refused(self):
        os.symlink(os.path.join(self.outside, "cert"), os.path.join(self.cache, "S1", "cert"))
        os.mkfifo(os.path.join(self.cache, "S1", "fifo"))
        os.symlink(self.outside, os.path.join(self.cache, "S2"))
        with open(os.path.join(self.cache, "S3"), "w") as f:
            f.write("a file where a serial folder belongs")
        cases = [
            # (what, code, printed, log record)
            ("a link at an entry", 'w32.cache_read("S1", "cert", true, F)', "nil",
             'reg_cache_read: refused, not a regular file: "%s/S1/cert"' % self.cache),
            ("a FIFO at an entry", 'w32.cache_read("S1", "fifo", true, F)', "nil",
             'reg_cache_read: refused, not a regular file: "%s/S1/fifo"' % self.cache),
            ("a linked serial folder, read", 'w32.cache_read("S2", "cert", true, F)', "nil",
             'reg_cache_read: refused, not a folder: "%s/S2"' % self.cache),
            ("a linked serial folder, write", 'w32.cache_write("S2", "new", "data", F)', "false",
             'reg_cache_write: refused, not a folder: "%s/S2"' % self.cache),
            ("a linked serial folder, delete", 'w32.cache_write("S2", "cert", nil, F)', "false",
             'reg_cache_write: refused, not a folder: "%s/S2"' % self.cache),
            ("a file as the serial folder", 'w32.cache_write("S3", "new", "data", F)', "false",
             'reg_cache_write: refused, not a folder: "%s/S3"' % self.cache),
        ]
        for what, code, printed, record in cases:
            with self.subTest(what):
                out, log = self.kvx("F = %s\nprint(%s)" % (lua(self.cache), code))
                self.assertEqual(out, printed + "\n")
                self.assertIn(record, log)
        self.assertEqual(sorted(os.listdir(self.outside)), ["cert"])
        with open(os.path.join(self.outside, "cert")) as f:
            self.assertEqual(f.read(), "not card data")
        # Writing an entry replaces a planted link, it does not write through it.
        out, _ = self.kvx('print(w32.cache_write("S1", "cert", "card data", %s))' % lua(self.cache))
        self.assertEqual(out, "true\n")
        self.assertFalse(os.path.islink(os.path.join(self.cache, "S1", "cert")))
        with open(os.path.join(self.outside, "cert")) as f:
            self.assertEqual(f.read(), "not card data")

    def test_a_fifo_or_a_link_as_the_hive_is_not_waited_for(self):
        os.makedirs(self.registry)
        hive = os.path.join(self.registry, "HKCU")
        for what, plant in (("FIFO", lambda: os.mkfifo(hive)),
                            ("link", lambda: os.symlink(os.path.join(self.outside, "cert"), hive))):
            with self.subTest(what):
                plant()
                out, log = self.kvx('print(w32.cache_write("S1", "a", "1"), w32.cache_read("S1", "a"))')
                self.assertEqual(out, "false\tnil\n")
                self.assertTrue(any(r.startswith("reg_cache_read: lRes=") for r in log), log)
                os.unlink(hive)
        with open(os.path.join(self.outside, "cert")) as f:
            self.assertEqual(f.read(), "not card data")

    def test_a_write_removes_the_stale_temporary_files_of_its_entry(self):
        entry = os.path.join(self.cache, "S1")
        ended = subprocess.Popen(["true"])
        ended.wait()
        alive = os.getpid()

        def plant(name, age=0):
            path = os.path.join(entry, name)
            with open(path, "w") as f:
                f.write("card data of a crashed write")
            if age:
                os.utime(path, (time.time() - age, time.time() - age))
            return name

        gone = [plant("cert.%d.0123456789abcdef.tmp" % ended.pid),
                plant("cert.%d.00000000000000aa.tmp" % alive, age=120),
                plant("cert.fedcba9876543210.tmp", age=120)]
        kept = [plant("cert.%d.00000000000000bb.tmp" % alive),  # its writer may still be at work
                plant("cert.fedcba98765432ff.tmp"),  # an earlier version's, still young
                plant("other.%d.0123456789abcdef.tmp" % ended.pid),  # another entry's
                plant("cert.x.0123456789abcdef.tmp", age=120)]  # not a name writes make
        out, _ = self.kvx('print(w32.cache_write("S1", "cert", "new", %s))' % lua(self.cache))
        self.assertEqual(out, "true\n")
        left = sorted(os.listdir(entry))
        self.assertEqual(left, sorted(kept + ["cert"]))
        for name in gone:
            self.assertNotIn(name, left)

    def test_the_longest_names_are_written_and_their_stale_temporaries_removed(self):
        entry = os.path.join(self.cache, "S1")
        ended = subprocess.Popen(["true"])
        ended.wait()
        for length in (200, 201, 255):
            with self.subTest(length=length):
                name = "n" * length
                stale = "n" * min(length, 200) + ".%d.0123456789abcdef.tmp" % ended.pid
                with open(os.path.join(entry, stale), "w") as f:
                    f.write("card data of a crashed write")
                out, _ = self.kvx('print(w32.cache_write("S1", %s, "data", F), w32.cache_read("S1", %s, true, F))\n'
                                  .replace("F", lua(self.cache)) % (lua(name), lua(name)))
                self.assertEqual(out, "true\tdata\n")
                self.assertNotIn(stale, os.listdir(entry))


class PlantedLogFolder(unittest.TestCase):
    def test_an_nvlog_folder_swapped_for_a_link_takes_no_record(self):
        import tempfile
        with tempfile.TemporaryDirectory(prefix="kvx-test-") as tmp:
            nvlog = os.path.join(tmp, "nvlog")
            other = os.path.join(tmp, "other")
            os.mkdir(nvlog, 0o700)
            os.mkdir(other, 0o700)
            with open(os.path.join(tmp, "m.kvx"), "wb") as f:
                f.write(module_bytes('log.output("first")\nprint("logged")\nio.stdout:flush()\nio.read()\n'
                                     'log.output("second")\nprint(log.canlog())\n'))
            env = environment_without(CLEARED)
            env.update(TEMP=tmp, SystemDrive=os.path.join(tmp, "drive"), USE_CLEARTEXT_LOG=cleartext_switch())
            proc = subprocess.Popen([KVX, "m.kvx"], cwd=tmp, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            self.assertEqual(proc.stdout.readline(), b"logged\n")
            os.rename(nvlog, os.path.join(tmp, "nvlog.real"))
            os.symlink(other, nvlog)
            out, err = proc.communicate(b"\n", timeout=60)
            self.assertEqual((proc.returncode, out, err), (0, b"false\n", b""))
            self.assertEqual(os.listdir(other), [])
            records = log_records(os.path.join(tmp, "nvlog.real"))
            self.assertIn("first", records)
            self.assertNotIn("second", records)


if __name__ == "__main__":
    unittest.main()
