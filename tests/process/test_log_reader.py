"""kvx-log, the support engineers' log reader, on logs the real kvx wrote: its output equals
OpenSSL's decipherment of the body (or the clear body), it refuses what is not a log, says
where a file is cut or damaged, follows a growing log, and never writes to the log folder."""
import os
import subprocess
import time
import unittest

from kvxtest import (KVX, LOG_VARIABLES, KvxTestCase, build_key, cleartext_switch, decipher_log, environment_without,
                     module_bytes)

KVX_LOG = os.environ.get("KVX_LOG_READER", os.path.join(os.path.dirname(KVX), "kvx-log"))


class LogReader(KvxTestCase):
    def write_log(self, records, clear=False, record=lambda i: "record %d" % i):
        """Runs kvx writing `records` records; returns the log file's path and bytes."""
        folder = os.path.join(self.tmp, "run%d%s" % (records, "c" if clear else ""))
        os.makedirs(os.path.join(folder, "nvlog"))
        env = environment_without(LOG_VARIABLES)
        env["TEMP"] = folder
        if clear:
            env["USE_CLEARTEXT_LOG"] = cleartext_switch()
        texts = "{" + ",".join('"%s"' % record(i) for i in range(records)) + "}"
        code = "for _, text in ipairs(%s) do log.output(text) end\nassert(log.canlog())" % texts
        self.write("m.kvx", module_bytes(code))
        proc = subprocess.run([KVX, "m.kvx"], cwd=self.tmp, env=env, capture_output=True, timeout=60)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        (name,) = os.listdir(os.path.join(folder, "nvlog"))
        path = os.path.join(folder, "nvlog", name)
        with open(path, "rb") as f:
            return path, f.read()

    def read_log(self, *args):
        proc = subprocess.run([KVX_LOG, *args], capture_output=True, timeout=60)
        return proc.returncode, proc.stdout, proc.stderr.decode()

    def test_output_equals_openssl_and_the_clear_body(self):
        # Record counts around the 16 that fill whole cipher blocks, and a long log read in
        # several chunks.
        for records in (0, 1, 15, 16, 17, 3000):
            for clear in (False, True):
                with self.subTest(records=records, clear=clear):
                    path, data = self.write_log(records, clear)
                    body = data[16:]
                    expected = body if clear else decipher_log(body)
                    self.assertTrue(expected.startswith(b"Log file initialized...Process: '"))
                    rc, out, err = self.read_log(path)
                    self.assertEqual((rc, err), (0, ""))
                    self.assertEqual(out, expected)
                    lines = [l for l in out.split(b"\n") if b"] record " in l]
                    self.assertEqual(len(lines), records)
                    if records:
                        self.assertTrue(lines[-1].endswith(b"] record %d" % (records - 1)))

    def test_several_files_each_under_a_heading(self):
        # As a shell pattern over a log folder gives them; the worst status wins.
        first, first_data = self.write_log(2)
        second, second_data = self.write_log(3, clear=True)
        other = self.write("other", b"not a log at all")
        rc, out, err = self.read_log(first, other, second)
        self.assertEqual(rc, 2)
        self.assertEqual(out, b"==> %s <==\n%s\n==> %s <==\n\n==> %s <==\n%s" % (
            first.encode(), decipher_log(first_data[16:]), other.encode(), second.encode(), second_data[16:]))
        self.assertIn("other: not a kvx log", err)
        self.assertEqual(self.read_log(first, second)[0], 0)
        rc, out, err = self.read_log("-f", first, second)
        self.assertEqual((rc, out), (2, b""))
        self.assertIn("-f follows one file", err)

    def test_refuses_what_is_not_a_log(self):
        other_salt = bytes(b ^ 0xFF for b in build_key("KVX_LOG_SALT"))
        cases = [
            ("empty", b"", "shorter than the 16-byte log header"),
            ("short", b"Salted__", "shorter than the 16-byte log header"),
            ("text", b"ABCDEF1234567890\nprint(1)\n", "does not start with the log header"),
            ("other build", b"Salted__" + other_salt + b"x" * 40, "other log settings"),
        ]
        for name, data, message in cases:
            with self.subTest(name):
                rc, out, err = self.read_log(self.write(name, data))
                self.assertEqual((rc, out), (2, b""))
                self.assertIn(name + ": not a kvx log" if "header" in message else "written by a kvx build", err)
                self.assertIn(message, err)
        for name, path, message in [("missing", os.path.join(self.tmp, "none"), "cannot open it"),
                                    ("folder", self.tmp, "is a folder")]:
            with self.subTest(name):
                rc, out, err = self.read_log(path)
                self.assertEqual((rc, out), (2, b""))
                self.assertIn(message, err)
        rc, _, err = self.read_log()
        self.assertEqual(rc, 2)
        self.assertIn("usage: kvx-log [-f] FILE", err)

    def test_help_on_standard_output_usage_errors_on_standard_error(self):
        for option in ["--help", "-h"]:
            with self.subTest(option):
                rc, out, err = self.read_log(option)
                self.assertEqual((rc, err), (0, ""))
                self.assertTrue(out.startswith(b"usage: kvx-log [-f] FILE [FILE ...]\n"), out)
                for word in [b"--follow", b"--version", b"man kvx-log"]:
                    self.assertIn(word, out)
        for args, message in [((), ""), (("-x", "f"), "kvx-log: unknown option -x\n")]:
            with self.subTest(args=args):
                rc, out, err = self.read_log(*args)
                self.assertEqual((rc, out), (2, b""))
                self.assertTrue(err.startswith(message + "usage: kvx-log [-f] FILE"), err)

    def test_version_prints_the_lines_of_kvx(self):
        rc, out, err = self.read_log("--version")
        self.assertEqual((rc, err), (0, ""))
        kvx = subprocess.run([KVX, "--version"], capture_output=True, check=True).stdout
        lines = out.decode().splitlines()
        self.assertRegex(lines[0], r"^kvx-log \d+\.\d+\.\d+\.\d+$")
        self.assertEqual(lines[0].split()[1], kvx.decode().splitlines()[0].split()[1])
        self.assertEqual(lines[1:], kvx.decode().splitlines()[1:])

    def test_output_that_cannot_be_written_is_reported(self):
        path, _ = self.write_log(1)
        for args in ([path], ["-f", path]):
            with self.subTest(args=args), open("/dev/full", "wb") as full:
                proc = subprocess.run([KVX_LOG, *args], stdout=full, stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(proc.returncode, 2)
                self.assertIn("cannot write the text out: No space left on device", proc.stderr.decode())

    def test_a_stream_is_read_as_the_file(self):
        # Through a pipe the reader has the whole stream before the header check: a refused
        # header still prints nothing.
        path, data = self.write_log(2, clear=True)
        other_salt = data[:8] + bytes(b ^ 0xFF for b in data[8:16]) + data[16:]
        for name, content, status, text in [("log", data, 0, data[16:]), ("other salt", other_salt, 2, b"")]:
            with self.subTest(name):
                proc = subprocess.run([KVX_LOG, "/dev/stdin"], input=content, capture_output=True, timeout=60)
                self.assertEqual((proc.returncode, proc.stdout), (status, text))

    def test_header_only_file_is_an_empty_log(self):
        rc, out, err = self.read_log(self.write("h", b"Salted__" + build_key("KVX_LOG_SALT")))
        self.assertEqual((rc, out, err), (0, b"", ""))

    def test_cut_and_damaged_files(self):
        path, data = self.write_log(3)
        for clear in (False, True):
            _, clear_data = self.write_log(3, clear=True) if clear else (path, data)
            source = clear_data if clear else data
            for cut in (16 + 5, 16 + 30, len(source) - 3):
                with self.subTest(clear=clear, cut=cut):
                    body = source[16:cut]
                    rc, out, err = self.read_log(self.write("cut", source[:cut]))
                    self.assertEqual(rc, 1)
                    self.assertEqual(out, body if clear else decipher_log(body))
                    self.assertIn("ends inside a record", err)
        # A damaged start (or another build's key with the same salt) deciphers to nothing useful.
        damaged = bytearray(data)
        damaged[18] ^= 0x01
        rc, out, err = self.read_log(self.write("damaged", bytes(damaged)))
        self.assertEqual((rc, out), (1, b""))
        self.assertIn("cannot decipher it", err)

    def test_never_writes_to_the_log_folder(self):
        path, data = self.write_log(2)
        folder = os.path.dirname(path)
        before = (sorted(os.listdir(folder)), os.stat(path).st_mtime_ns)
        os.chmod(path, 0o400)
        self.assertEqual(self.read_log(path)[0], 0)
        self.assertEqual(self.read_log("-f", path + ".missing")[0], 2)
        self.assertEqual((sorted(os.listdir(folder)), os.stat(path).st_mtime_ns), before)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), data)

    def test_follow_reads_a_growing_log(self):
        # The log grows in pieces that end anywhere inside a cipher block, and the reader picks
        # up each piece where the last one stopped.
        for clear in (False, True):
            with self.subTest(clear=clear):
                _, data = self.write_log(40, clear)
                expected = data[16:] if clear else decipher_log(data[16:])
                growing = os.path.join(self.tmp, "growing%d" % clear)
                cuts = [16 + 7, 16 + 23, 16 + 100, 16 + 101, len(data) // 2, len(data)]
                with open(growing, "wb") as f:
                    f.write(data[:cuts[0]])
                reader = subprocess.Popen([KVX_LOG, "-f", growing], stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE)
                try:
                    for start, end in zip(cuts, cuts[1:]):
                        time.sleep(0.05)
                        with open(growing, "ab") as f:
                            f.write(data[start:end])
                    out = b""
                    deadline = time.monotonic() + 20
                    os.set_blocking(reader.stdout.fileno(), False)
                    while out != expected and time.monotonic() < deadline:
                        time.sleep(0.05)
                        out += reader.stdout.read() or b""
                    self.assertEqual(out, expected)
                    # A log that gets shorter was replaced: the reader says so and ends.
                    with open(growing, "wb") as f:
                        f.write(data[:40])
                    self.assertEqual(reader.wait(timeout=20), 1)
                    self.assertIn(b"got shorter", reader.stderr.read())
                finally:
                    if reader.poll() is None:
                        reader.kill()
                        reader.wait()
                    reader.stdout.close()
                    reader.stderr.close()


if __name__ == "__main__":
    unittest.main()
