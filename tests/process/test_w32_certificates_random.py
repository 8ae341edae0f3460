"""w32.is_smartlogon_cert on certificates made by OpenSSL (DER and PKCS#7), and the random
bytes, the millisecond counter and the sleep of w32, in real kvx runs."""
import os
import subprocess
import time
import unittest

from kvxtest import KvxTestCase, cleartext_switch

SMART_CARD_LOGON = "1.3.6.1.4.1.311.20.2.2"


class SmartLogonCertificate(KvxTestCase):
    @classmethod
    def setUpClass(cls):
        import tempfile
        cls._certs = tempfile.TemporaryDirectory(prefix="kvx-certs-")
        folder = cls._certs.name
        key = os.path.join(folder, "key.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key],
                       check=True, capture_output=True)
        cls.certs = {}
        for name, usage in (("logon", SMART_CARD_LOGON), ("logon_and_client", "clientAuth," + SMART_CARD_LOGON),
                            ("client", "clientAuth,emailProtection"), ("no_usage", None)):
            pem = os.path.join(folder, name + ".pem")
            command = ["openssl", "req", "-x509", "-new", "-key", key, "-subj", "/CN=" + name, "-days", "2",
                       "-out", pem]
            if usage is not None:
                command += ["-addext", "extendedKeyUsage=" + usage]
            subprocess.run(command, check=True, capture_output=True)
            der = subprocess.run(["openssl", "x509", "-in", pem, "-outform", "DER"], check=True,
                                 capture_output=True).stdout
            pkcs7 = subprocess.run(["openssl", "crl2pkcs7", "-nocrl", "-certfile", pem, "-outform", "DER"],
                                   check=True, capture_output=True).stdout
            cls.certs[name] = (der, pkcs7)

    @classmethod
    def tearDownClass(cls):
        cls._certs.cleanup()

    def check(self, data):
        """The script's answer and the log line for data."""
        self.write("cert.bin", data)
        logs = os.path.join(self.tmp, "logs")
        os.makedirs(os.path.join(logs, "nvlog"), exist_ok=True)
        for old in os.listdir(os.path.join(logs, "nvlog")):
            os.unlink(os.path.join(logs, "nvlog", old))
        rc, out, err = self.run_code('local f = io.open("cert.bin", "rb") local d = f:read("*a") f:close()\n'
                                     'print(w32.is_smartlogon_cert(d))',
                                     env={"TEMP": logs, "USE_CLEARTEXT_LOG": cleartext_switch()})
        self.assertEqual((rc, err), (0, b""))
        (log,) = os.listdir(os.path.join(logs, "nvlog"))
        with open(os.path.join(logs, "nvlog", log), "rb") as f:
            lines = [l for l in f.read().decode("latin-1").splitlines() if "is_smartlogon_cert" in l]
        return out.decode(), lines

    def test_the_extended_key_usage_decides_in_der_and_pkcs7(self):
        for name, expected in (("logon", True), ("logon_and_client", True), ("client", False), ("no_usage", False)):
            for form, data in zip(("der", "pkcs7"), self.certs[name]):
                with self.subTest(cert=name, form=form):
                    out, lines = self.check(data)
                    self.assertEqual(out, "true\n" if expected else "false\n")
                    self.assertEqual(len(lines), 1)
                    self.assertTrue(lines[0].endswith("] is_smartlogon_cert: was Smart Logon: %d" % expected))

    def test_bytes_that_are_not_a_certificate_give_false(self):
        der = self.certs["logon"][0]
        for name, data in (("empty", b""), ("garbage", os.urandom(300)), ("cut", der[: len(der) // 2]),
                           ("one byte", der[:1]), ("sequence only", b"\x30\x03\x02\x01\x00")):
            with self.subTest(data=name):
                out, lines = self.check(data)
                self.assertEqual(out, "false\n")
                self.assertEqual(len(lines), 1)

    def test_the_certificate_argument_is_required(self):
        rc, out, err = self.run_code("print(pcall(w32.is_smartlogon_cert))")
        self.assertEqual(rc, 0)
        self.assertIn(b"string expected, got no value", out)


class RandomTicksSleep(KvxTestCase):
    def test_gen_random_counts_and_the_number_form(self):
        out = self.assertRuns(
            'local n = w32.gen_random() assert(type(n) == "number" and n >= 0 and n <= 4294967295 and n == math.floor(n))\n'
            'assert(type(w32.gen_random(-1)) == "number")\n'
            'local seen = {} for i = 1, 64 do seen[w32.gen_random()] = true end\n'
            'local distinct = 0 for _ in pairs(seen) do distinct = distinct + 1 end\n'
            'assert(distinct > 60, distinct)\n'
            'print(w32.gen_random(0) == "", #w32.gen_random(16), #w32.gen_random(100000), w32.gen_random(16) ~= w32.gen_random(16))',
            stdout="true\t16\t100000\ttrue\n")
        rc, out, err = self.run_code('print(pcall(w32.gen_random, -2)) print(pcall(w32.gen_random, "x"))')
        self.assertEqual(out, b"false\tbad count\nfalse\tbad argument #1 to '?' (number expected, got string)\n")

    def test_gen_random_bytes_are_spread(self):
        rc, out, err = self.run_code('io.write(w32.gen_random(65536))')
        self.assertEqual((rc, err, len(out)), (0, b"", 65536))
        counts = [0] * 256
        for byte in out:
            counts[byte] += 1
        self.assertLess(max(counts), 400)  # 256 expected per value; a stuck generator shows at once
        self.assertGreater(min(counts), 140)

    def test_get_ticks_follows_the_monotonic_clock(self):
        before = time.clock_gettime(time.CLOCK_MONOTONIC) * 1000
        rc, out, err = self.run_code(
            'local a = w32.get_ticks() w32.sleep(30) local b = w32.get_ticks()\n'
            'w32.sleep(0) w32.sleep(-5) w32.sleep(-1) w32.sleep(0/0) w32.sleep()\n'
            'assert(w32.read_asset(1, 2) == nil and select("#", w32.read_asset()) == 0)\n'
            'assert(select("#", w32.broadcast_message()) == 0 and select("#", w32.broadcast_message("WM_OTHER")) == 0)\n'
            'print(a, b)')
        after = time.clock_gettime(time.CLOCK_MONOTONIC) * 1000
        self.assertEqual((rc, err), (0, b""))
        a, b = (int(x) for x in out.split())
        expected = lambda ms: (int(ms) + 2 ** 31) % 2 ** 32 - 2 ** 31  # the counter as a signed 32-bit number
        self.assertLessEqual(expected(before) - 1, a)
        self.assertLessEqual(b, expected(after) + 1)
        self.assertGreaterEqual(b - a, 30)

    def test_argument_errors(self):
        rc, out, err = self.run_code('print(pcall(w32.sleep, "soon")) print(pcall(w32.broadcast_message, {}))')
        self.assertEqual(out, b"false\tbad argument #1 to '?' (number expected, got string)\n"
                              b"false\tbad argument #1 to '?' (string expected, got table)\n")


if __name__ == "__main__":
    unittest.main()
