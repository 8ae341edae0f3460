"""sm's Ed25519 and X25519 functions against OpenSSL's command line; gen_random's failure."""
import os
import shutil
import subprocess
import unittest

from kvxtest import KvxTestCase, lua_bytes

# DER prefixes of RFC 8410 keys: SubjectPublicKeyInfo and PKCS#8 PrivateKeyInfo.
ED25519_PUBLIC = bytes.fromhex("302a300506032b6570032100")
ED25519_PRIVATE = bytes.fromhex("302e020100300506032b657004220420")
X25519_PUBLIC = bytes.fromhex("302a300506032b656e032100")
X25519_PRIVATE = bytes.fromhex("302e020100300506032b656e04220420")


class SmCurvesAgainstOpenssl(KvxTestCase):
    def run_lines(self, lines, env=None):
        rc, out, err = self.run_code('dofile(os.getenv("KVX_TESTLIB"))\n' + "\n".join(lines) + "\n", env=env)
        self.assertEqual((rc, err), (0, b""))
        return [bytes.fromhex(x) for x in out.decode().split("\n")[:-1]]

    def openssl(self, *args):
        return subprocess.run(["openssl", *args], capture_output=True, cwd=self.tmp)

    def test_ed25519_signatures_verify_both_ways(self):
        seed = os.urandom(32)
        # (openssl pkeyutl -rawin cannot read an empty message)
        messages = [b"m", bytes(64), os.urandom(1000)]
        lines = [f"local pk, sk = sm.crypto_sign_ed25519_seed_keypair({lua_bytes(seed)})", "print(hex(pk))"]
        lines += [f"print(hex(sm.crypto_sign_ed25519_detached({lua_bytes(m)}, sk)))" for m in messages]
        pk, *signatures = self.run_lines(lines)

        self.write("priv.der", ED25519_PRIVATE + seed)
        self.write("pub.der", ED25519_PUBLIC + pk)
        derived = self.openssl("pkey", "-inform", "DER", "-in", "priv.der", "-pubout", "-outform", "DER")
        self.assertEqual(derived.stdout, ED25519_PUBLIC + pk, "same public key")

        verify_lines = [f"local pk = {lua_bytes(pk)}"]
        for i, (message, signature) in enumerate(zip(messages, signatures)):
            self.write(f"m{i}", message)
            self.write(f"sig{i}", signature)
            ok = self.openssl("pkeyutl", "-verify", "-pubin", "-inkey", "pub.der", "-keyform", "DER", "-rawin",
                              "-in", f"m{i}", "-sigfile", f"sig{i}")
            self.assertEqual(ok.returncode, 0, ok.stdout + ok.stderr)
            self.write(f"bad{i}", bytes([signature[0] ^ 1]) + signature[1:])
            bad = self.openssl("pkeyutl", "-verify", "-pubin", "-inkey", "pub.der", "-keyform", "DER", "-rawin",
                               "-in", f"m{i}", "-sigfile", f"bad{i}")
            self.assertNotEqual(bad.returncode, 0, "a changed signature fails")

            signed = self.openssl("pkeyutl", "-sign", "-inkey", "priv.der", "-keyform", "DER", "-rawin", "-in", f"m{i}")
            self.assertEqual(signed.returncode, 0, signed.stderr)
            self.assertEqual(signed.stdout, signature, "Ed25519 is deterministic")
            verify_lines.append(f"print(hex(tostring(sm.crypto_sign_ed25519_verify_detached("
                                f"{lua_bytes(signed.stdout)}, {lua_bytes(message)}, pk))))")
        self.assertEqual(self.run_lines(verify_lines), [b"true"] * len(messages))

    def test_x25519_agrees_with_openssl_derive(self):
        a, b = os.urandom(32), os.urandom(32)
        out = self.run_lines([
            f"local a, b = {lua_bytes(a)}, {lua_bytes(b)}",
            "local A, B = sm.crypto_scalarmult_curve25519_base(a), sm.crypto_scalarmult_curve25519(b)",
            "print(hex(A)) print(hex(B)) print(hex(sm.crypto_scalarmult_curve25519(a, B)))",
        ])
        public_a, public_b, shared = out
        self.write("a.der", X25519_PRIVATE + a)
        self.write("b_pub.der", X25519_PUBLIC + public_b)
        pub = self.openssl("pkey", "-inform", "DER", "-in", "a.der", "-pubout", "-outform", "DER")
        self.assertEqual(pub.stdout, X25519_PUBLIC + public_a)
        derived = self.openssl("pkeyutl", "-derive", "-inkey", "a.der", "-keyform", "DER",
                               "-peerkey", "b_pub.der", "-peerform", "DER")
        self.assertEqual(derived.returncode, 0, derived.stderr)
        self.assertEqual(derived.stdout, shared)

    @unittest.skipUnless(shutil.which("cc"), "needs a C compiler for the failing generator")
    def test_gen_random_raises_when_the_generator_fails(self):
        source = self.write("fail.c", "#include <errno.h>\n#include <stddef.h>\n#include <sys/types.h>\n"
                                      "ssize_t getrandom(void *b, size_t n, unsigned f) {"
                                      " (void)b; (void)n; (void)f; errno = EIO; return -1; }\n")
        library = os.path.join(self.tmp, "fail.so")
        subprocess.run(["cc", "-shared", "-fPIC", "-o", library, source], check=True)
        env = {"LD_PRELOAD": library, "ASAN_OPTIONS": "verify_asan_link_order=0"}
        rc, out, err = self.run_code('print(pcall(sm.gen_random, 4))\nprint(string.len(sm.gen_random(0)))\n', env=env)
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out, b"false\tgen_random: the system's random generator failed\n0\n")


if __name__ == "__main__":
    unittest.main()
