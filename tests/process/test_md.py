"""The md library against Python's hashlib: digests of every short length and of a few MiB,
fed whole and in random pieces, and PBKDF2-HMAC-SHA1 for random parameters."""
import hashlib
import os
import random
import resource
import subprocess
import unittest

from kvxtest import KVX, KvxTestCase, cleartext_switch, is_pcsc_loader_record, log_records

ALGORITHMS = ["sha1", "sha224", "sha256", "sha384", "sha512"]

DIGESTS = r"""
local f = assert(io.open(__argv[1], "rb"))
local data = f:read("*a")
f:close()
math.randomseed(tonumber(__argv[2]))
local function hex(s)
  return (string.gsub(s, ".", function(c) return string.format("%02x", string.byte(c)) end))
end
local function digest_in_pieces(name, message, longest)
  local ctx = md[name]()
  local at = 1
  while at <= #message do
    local n = math.random(0, longest)
    ctx:update(string.sub(message, at, at + n - 1))
    at = at + n
  end
  return ctx:final()
end
for _, name in ipairs({"sha1", "sha224", "sha256", "sha384", "sha512"}) do
  for size = 0, 300 do
    local message = string.sub(data, 1, size)
    local whole = md[name]()
    whole:update(message)
    print(name, size, hex(whole:final()), hex(digest_in_pieces(name, message, 150)))
  end
  local whole = md[name]()
  whole:update(data)
  print(name, #data, hex(tostring(whole)), hex(digest_in_pieces(name, data, 300000)))
end
"""

PBKDF2 = r"""
local function unhex(h)
  return (string.gsub(h, "%x%x", function(x) return string.char(tonumber(x, 16)) end))
end
local function hex(s)
  return (string.gsub(s, ".", function(c) return string.format("%02x", string.byte(c)) end))
end
for line in io.lines(__argv[1]) do
  local password, salt, dklen, iterations = string.match(line, "^(%x*) (%x+) (%d+) (%d+)$")
  print(hex(md.pkcs5_pbkdf2(unhex(password), unhex(salt), tonumber(dklen), tonumber(iterations))))
end
"""


class Digests(KvxTestCase):
    def test_every_length_and_a_few_mib_whole_and_in_pieces(self):
        data = random.Random(180).randbytes(3 * 1024 * 1024 + 5)
        path = self.write("data.bin", data)
        rc, out, err = self.run_code(DIGESTS, path, "4634", timeout=300)
        self.assertEqual((rc, err), (0, b""))
        lines = out.decode().splitlines()
        self.assertEqual(len(lines), 5 * 302)
        for line in lines:
            name, size, whole, pieces = line.split("\t")
            expected = hashlib.new(name, data[: int(size)]).hexdigest()
            self.assertEqual(whole, expected, f"{name} of {size} bytes")
            self.assertEqual(pieces, expected, f"{name} of {size} bytes in pieces")


class Pbkdf2(KvxTestCase):
    def test_random_parameters_against_hashlib(self):
        rng = random.Random(6070)
        cases = []
        for i in range(120):
            password = rng.randbytes(rng.choice([0, 1, 20, 63, 64, 65, 100, 200, rng.randrange(300)]))
            salt = rng.randbytes(rng.randrange(1, 100))
            dklen = rng.choice([1, 8, 19, 20, 21, 25, 39, 40, 41, 64, rng.randrange(1, 130)])
            iterations = rng.choice([1, 2, 3, rng.randrange(1, 3000)])
            cases.append((password, salt, dklen, iterations))
        path = self.write("cases.txt", "".join(
            f"{p.hex()} {s.hex()} {d} {c}\n" for p, s, d, c in cases))
        rc, out, err = self.run_code(PBKDF2, path, timeout=300)
        self.assertEqual((rc, err), (0, b""))
        keys = out.decode().splitlines()
        self.assertEqual(len(keys), len(cases))
        for (password, salt, dklen, iterations), key in zip(cases, keys):
            expected = hashlib.pbkdf2_hmac("sha1", password, salt, iterations, dklen).hex()
            self.assertEqual(key, expected, f"password {len(password)} salt {len(salt)} "
                                            f"dklen {dklen} iterations {iterations}")


class KeyOutOfMemory(KvxTestCase):
    def test_key_that_cannot_be_allocated_raises(self):
        # 2^36 bytes is a length the block counter reaches, so only the allocation refuses it:
        # under a 4 GiB address-space limit, or under the sanitizers (whose shadow memory
        # needs more than any such limit) by their allocator's size limit.
        env = dict(os.environ)
        limit = None
        if os.environ.get("KVX_SANITIZED") == "1":
            env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                         "allocator_may_return_null=1",
                                                         "max_allocation_size_mb=1024"]))
        else:
            def limit():
                resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        self.module('print(pcall(md.pkcs5_pbkdf2, "password", "salt", 2^36))\n'
                    'print(#md.pkcs5_pbkdf2("password", "salt", 2^20))')
        proc = subprocess.run([KVX, "m.kvx"], cwd=self.tmp, env=env, preexec_fn=limit,
                              capture_output=True, timeout=60)
        # (stderr may hold the sanitizer's note on the refused allocation)
        self.assertEqual((proc.returncode, proc.stdout),
                         (0, b"false\tpkcs5_pbkdf2 memory error!\n1048576\n"))


class LogLines(KvxTestCase):
    def records(self, code):
        """Runs code with a clear-text log in a folder of its own; returns the log's records."""
        switch = cleartext_switch()
        os.mkdir(os.path.join(self.tmp, "nvlog"))
        env = {"TEMP": self.tmp, "LOCALAPPDATA": os.path.join(self.tmp, "unused"), "USE_CLEARTEXT_LOG": switch}
        rc, out, err = self.run_code(code, env=env)
        self.assertEqual((rc, out, err), (0, b"", b""))
        return [r for r in log_records(os.path.join(self.tmp, "nvlog")) if not is_pcsc_loader_record(r)]

    @staticmethod
    def escaped(digest):
        return '"' + "".join("\\x%02x" % b for b in digest) + '"'

    def test_reset_and_final_write_their_lines_and_update_writes_none(self):
        records = self.records("""
local c = md.sha1()
c:update("abc")
c:final()
c:reset()
local d = md.sha512()
tostring(d)
pcall(d.update, d, "x")
pcall(d.final, d)
""")
        self.assertEqual(records, [
            "ushactx_final()",
            "ushactx_final(): 20\t" + self.escaped(hashlib.sha1(b"abc").digest()),
            "ushactx_reset()",
            "ushactx_final()",
            "ushactx_final(): 64\t" + self.escaped(hashlib.sha512(b"").digest()),
            # A refused result logs only the step.
            "ushactx_final()",
        ])


if __name__ == "__main__":
    unittest.main()
