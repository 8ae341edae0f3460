"""bignum against Python's integers, and its RSA keys against OpenSSL."""
import os
import random
import subprocess
import sys

from kvxtest import KvxTestCase

# For each pair {a, b, e, m, s}: every operation's result in decimal, "ERR" where it raises.
ARITHMETIC = r"""
local function dec(x) return bignum.tostring(x, 10, true) end
local function try(f, ...)
  local ok, r = pcall(f, unpack(arg))
  if not ok then return "ERR" end
  if type(r) == "string" then return "raw:" .. (string.gsub(r, ".", function(c) return string.format("%02x", string.byte(c)) end)) end
  return dec(r)
end
for _, c in ipairs(CASES) do
  local a, b = bignum.create(c[1]), bignum.create(c[2])
  print(table.concat({
    try(bignum.add, a, b), try(bignum.sub, a, b), try(bignum.mul, a, b), try(bignum.div, a, b),
    try(bignum.mod, a, b), try(bignum.invmod, a, b), try(bignum.powmod, a, c[3], c[4]),
    try(a.rshift, a, c[5]), try(a.lshift, a, c[5]), try(bignum.unm, a),
    tostring(bignum.lt(a, b)), tostring(bignum.le(a, b)), tostring(bignum.eq(a, b)),
    try(bignum.mul, a, b, true), bignum.tostring(a, 16, true),
    try(bignum.create, bignum.tostring(a, 16, true) == "00" and "0" or
        (string.gsub(bignum.tostring(a, 16, true), "^(%-?)", "%10x"))),
  }, " "))
end
"""


def lua_text(v):
    return '"%s"' % (("-0x%x" % -v) if v < 0 else ("0x%x" % v)) if random.random() < 0.5 else '"%d"' % v


def expected(a, b, e, m, s):
    def sign(v):
        return -1 if v < 0 else 1

    def div(x, y):
        return sign(x) * sign(y) * (abs(x) // abs(y))

    def inv(x, y):
        return pow(x, -1, y) if y > 1 else None

    def powmod(x, y, z):
        if z <= 0 or z % 2 == 0:
            return None
        return pow(x, y, z)

    def shr(x, n):
        return sign(x) * (abs(x) >> n) if n >= 0 else sign(x) * (abs(x) << -n)

    def hexd(x):
        h = "%X" % abs(x)
        h = ("0" * (len(h) % 2)) + h
        return ("-" if x < 0 else "") + h

    def safe(f, *args):
        try:
            r = f(*args)
        except (ZeroDivisionError, ValueError):
            return "ERR"
        return "ERR" if r is None else str(r)

    product = abs(a * b)
    return " ".join([
        str(a + b), str(a - b), str(a * b), safe(div, a, b),
        "ERR" if b <= 0 else str(a % b), safe(inv, a, b), safe(powmod, a, e, m),
        str(shr(a, s)), str(shr(a, -s)), str(-a),
        str(a < b).lower(), str(a <= b).lower(), str(a == b).lower(),
        "raw:" + (product.to_bytes((product.bit_length() + 7) // 8, "big").hex() if product else ""),
        hexd(a), str(a),
    ])


class PythonIntegers(KvxTestCase):
    def test_random_operations_match_python(self):
        rng = random.Random(8)
        random.seed(8)
        cases = []
        for i in range(400):
            bits_a, bits_b = rng.choice([1, 8, 31, 32, 33, 63, 64, 65, 200, 1024, 2048]), rng.randrange(1, 1100)
            a = rng.getrandbits(bits_a) * rng.choice([1, -1])
            b = rng.getrandbits(bits_b) * rng.choice([1, -1])
            if i % 7 == 0:
                b = a
            if i % 11 == 0:
                b = rng.choice([0, 1, -1, 2])
            m = rng.getrandbits(rng.randrange(1, 600)) | 1
            m = -m if i % 13 == 0 else (m + 1 if i % 17 == 0 else m)
            e = rng.getrandbits(rng.randrange(0, 300)) * (-1 if i % 5 == 0 else 1)
            s = rng.randrange(-70, 300)
            cases.append((a, b, e, m, s))
        table = ",\n".join("{%s, %s, %s, %s, %d}" % (lua_text(a), lua_text(b), lua_text(e), lua_text(m), s)
                           for a, b, e, m, s in cases)
        rc, out, err = self.run_code("CASES = {\n" + table + "\n}\n" + ARITHMETIC)
        self.assertEqual((rc, err), (0, b""))
        lines = out.decode().splitlines()
        self.assertEqual(len(lines), len(cases))
        for case, line in zip(cases, lines):
            with self.subTest(case=case):
                self.assertEqual(line, expected(*case))

    def test_long_numbers_convert_both_ways(self):
        sys.set_int_max_str_digits(0)  # Python's own guard against long conversions
        for value in [3 ** 40000, -(7 ** 30000) + 1, 10 ** 9 * (2 ** 4000), 2 ** 60000 - 1]:
            with self.subTest(bits=value.bit_length()):
                code = ('local x = bignum.create("%d")\nprint(bignum.tostring(x, 16, true))\n'
                        'print(bignum.tostring(bignum.create("%s0x%x"), 10, true))' % (value, "-" if value < 0 else "", abs(value)))
                rc, out, err = self.run_code(code)
                self.assertEqual((rc, err), (0, b""))
                hex_digits = "%X" % abs(value)
                hex_digits = "0" * (len(hex_digits) % 2) + hex_digits
                self.assertEqual(out.decode().split("\n"), [("-" if value < 0 else "") + hex_digits, str(value), ""])


# Encodes each key as a PKCS#1 RSAPrivateKey in PEM with der.build and writes key<i>.pem.
RSA_KEYS = r"""
local function integer(x)
  local b = bignum.add(x, 0, true)
  if b == "" or string.byte(b, 1) >= 128 then b = "\0" .. b end
  return der.build(2, b)
end
local function base64(s)
  local chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
  local out = {}
  for i = 1, string.len(s), 3 do
    local a, b, c = string.byte(s, i, i + 2)
    local v = a * 65536 + (b or 0) * 256 + (c or 0)
    local four = ""
    for k = 3, 0, -1 do
      local d = math.floor(v / 64 ^ k)
      v = v - d * 64 ^ k
      four = four .. string.sub(chars, d + 1, d + 1)
    end
    if not b then four = string.sub(four, 1, 2) .. "==" elseif not c then four = string.sub(four, 1, 3) .. "=" end
    table.insert(out, four)
  end
  return (string.gsub(table.concat(out), string.rep(".", 64), "%0\n"))
end
for i, params in ipairs(KEYS) do
  local N, E, D, P, Q, DP, DQ, QP, len = bignum.rsa_gen_key(params[1], params[2])
  local body = integer(bignum.create(0))
  for _, x in ipairs({N, E, D, P, Q, DP, DQ, QP}) do body = body .. integer(x) end
  local f = io.open("key" .. i .. ".pem", "w")
  f:write("-----BEGIN RSA PRIVATE KEY-----\n", base64(der.build(0x30, body)), "\n-----END RSA PRIVATE KEY-----\n")
  f:close()
  print(len)
end
"""


class OpenSslKeys(KvxTestCase):
    def test_generated_keys_pass_openssl_check(self):
        keys = [(512, 65537), (1024, 65537), (2048, 65537), (768, 3), (1023, 65537), (1000, 257)]
        table = ", ".join("{%d, %d}" % k for k in keys)
        rc, out, err = self.run_code("KEYS = {" + table + "}\n" + RSA_KEYS, timeout=300)
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out.decode().split(), [str((bits + 7) // 8) for bits, _ in keys])
        for i, (bits, exponent) in enumerate(keys, 1):
            with self.subTest(bits=bits, exponent=exponent):
                path = os.path.join(self.tmp, "key%d.pem" % i)
                check = subprocess.run(["openssl", "rsa", "-check", "-noout", "-in", path],
                                       capture_output=True, text=True)
                self.assertEqual(check.returncode, 0, check.stderr)
                self.assertIn("RSA key ok", check.stdout)
                text = subprocess.run(["openssl", "rsa", "-text", "-noout", "-in", path],
                                      capture_output=True, text=True, check=True).stdout
                self.assertIn("Private-Key: (%d bit, 2 primes)" % bits, text)
                self.assertIn("publicExponent: %d " % exponent, text)
