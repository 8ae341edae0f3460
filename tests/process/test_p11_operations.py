"""P11_LIB's operations beyond signing and one-step ciphers, against SoftHSM2: verification,
digests that hashlib matches, random bytes, keys wrapped, unwrapped and derived, multi-part
operations against their one-step twins, structured mechanism parameters (GCM that Cryptodome
opens, OAEP with a label that Cryptodome made, PSS that OpenSSL verifies), several attributes in
one call, copies and object sizes."""
import hashlib
import os
import sys
import unittest

from Cryptodome.Cipher import AES, PKCS1_OAEP
from Cryptodome.Hash import SHA1
from Cryptodome.PublicKey import RSA

from p11test import P11TestCase

RSA_PAIR = """
local function rsa_pair(lib, s, extra)
  return ok(lib:generate_key_pair(s, {mechanism = CKM.RSA_PKCS_KEY_PAIR_GEN},
    {[CKA.TOKEN] = eCK.BBOOL(false), [CKA.MODULUS_BITS] = eCK.ULONG(2048), [CKA.PUBLIC_EXPONENT] = "\\1\\0\\1",
     [CKA.VERIFY] = eCK.BBOOL(true), [CKA.ENCRYPT] = eCK.BBOOL(true), [CKA.LABEL] = "rsa"},
    {[CKA.TOKEN] = eCK.BBOOL(false), [CKA.PRIVATE] = eCK.BBOOL(true), [CKA.SENSITIVE] = eCK.BBOOL(true),
     [CKA.SIGN] = eCK.BBOOL(true), [CKA.DECRYPT] = eCK.BBOOL(true)}))
end
local function aes_key(lib, s, value, extra)
  local template = {[CKA.CLASS] = eCK.ULONG(CKO.SECRET_KEY), [CKA.KEY_TYPE] = eCK.ULONG(CKK.AES),
    [CKA.VALUE] = value, [CKA.ENCRYPT] = eCK.BBOOL(true), [CKA.DECRYPT] = eCK.BBOOL(true),
    [CKA.TOKEN] = eCK.BBOOL(false)}
  for k, v in pairs(extra or {}) do template[k] = v end
  return ok(lib:create_object(s, template))
end
"""
# SoftHSM2 takes OAEP with SHA-1 only and does not use a label: KVX_OAEP_LABEL lets a module
# that does be tried.
LABEL = os.environ.get("KVX_OAEP_LABEL", "").encode()


class Operations(P11TestCase):
    def read(self, name):
        with open(os.path.join(self.tmp, name), "rb") as f:
            return f.read()

    def passes(self, code, *args, **kw):
        _, out, _ = self.run_p11(RSA_PAIR + code + "\ndone()\n", *args, **kw)
        self.assertTrue(out.endswith(b"PASS\n"), out)

    def test_verify_accepts_and_refuses(self):
        self.passes("""
local lib, slot, s = fresh_token()
local pub, priv = rsa_pair(lib, s)
local m = {mechanism = CKM.SHA256_RSA_PKCS}
local signature = ok(lib:sign_buffer(s, priv, m, "signed text", 256))
eq(select("#", lib:verify_buffer(s, pub, m, "signed text", signature)), 1, "the rv alone")
each({
  {name = "the signed text", data = "signed text", signature = signature, rv = 0},
  {name = "other text", data = "signed texT", signature = signature, rv = CKR.SIGNATURE_INVALID},
  -- The last byte changed (a signature's first byte may already be 0, and a larger first byte
  -- may put it past the modulus).
  {name = "altered signature", data = "signed text",
   signature = string.sub(signature, 1, -2) .. string.char((string.byte(signature, -1) + 1) % 256),
   rv = CKR.SIGNATURE_INVALID},
  {name = "short signature", data = "signed text", signature = string.sub(signature, 2),
   rv = CKR.SIGNATURE_LEN_RANGE},
}, function(c) eq(lib:verify_buffer(s, pub, m, c.data, c.signature), c.rv) end)
-- PSS as a table of fields; OpenSSL checks it below.
local pss = {mechanism = CKM.SHA256_RSA_PKCS_PSS, parameter = {hash = CKM.SHA256, mgf = 2, salt_length = 32}}
local pss_signature = ok(lib:sign_buffer(s, priv, pss, "signed text", 256))
eq(lib:verify_buffer(s, pub, pss, "signed text", pss_signature), 0)
eq(lib:verify_buffer(s, pub, pss, "signed text!", pss_signature), CKR.SIGNATURE_INVALID)
write_file("pss", pss_signature)
write_file("n", ok(lib:get_attribute_value(s, pub, CKA.MODULUS)))
""")
        key = RSA.construct((int.from_bytes(self.read("n"), "big"), 65537))
        self.write("pub.pem", key.export_key())
        self.write("data", b"signed text")
        out = self.openssl("dgst", "-sha256", "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32",
                           "-verify", os.path.join(self.tmp, "pub.pem"), "-signature", os.path.join(self.tmp, "pss"),
                           os.path.join(self.tmp, "data"))
        self.assertEqual(out, b"Verified OK\n")
        self.assertRecordsInOrder([
            "p11_lib_verify_buffer(): C_VerifyInit: rv: 0x0",
            "p11_lib_verify_buffer(): C_Verify: rv: 0x0",
            "p11_lib_verify_buffer(): C_VerifyInit: rv: 0x0",
            "p11_lib_verify_buffer(): C_Verify: rv: 0xc0",
        ])

    def test_digests_equal_hashlib_and_random_draws_differ(self):
        data = bytes(range(256)) * 5
        self.write("data", data)
        self.passes("""
local lib, slot, s = fresh_token()
local data = assert(io.open("data", "rb")):read("*a")
for _, m in ipairs({CKM.SHA_1, CKM.SHA256, CKM.SHA512}) do
  local digest = ok(lib:digest_buffer(s, {mechanism = m}, data))
  eq(lib:digest_init(s, {mechanism = m}), 0)
  eq(lib:digest_update(s, string.sub(data, 1, 100)), 0)
  eq(lib:digest_update(s, string.sub(data, 101)), 0)
  eq(ok(lib:digest_final(s)), digest, "multi-part equals one-shot")
  write_file("digest-" .. m, digest)
end
eq(lib:digest_buffer(s, {mechanism = CKM.AES_CBC}, data), CKR.MECHANISM_INVALID)
local a = ok(lib:generate_random(s, 32))
local b = ok(lib:generate_random(s, 32))
eq(#a .. "," .. #b, "32,32")
check(a ~= b, "two draws differ")
eq(ok(lib:generate_random(s, 0)), "")
eq(lib:seed_random(s, "more entropy"), 0)
""", cwd=self.tmp)
        for mechanism, name in ((0x220, "sha1"), (0x250, "sha256"), (0x270, "sha512")):
            self.assertEqual(self.read("digest-%d" % mechanism), hashlib.new(name, data).digest(), name)

    def test_an_aes_key_wrapped_and_unwrapped_encrypts_the_same(self):
        self.passes("""
local lib, slot, s = fresh_token()
local kek = aes_key(lib, s, string.rep("K", 32), {[CKA.WRAP] = eCK.BBOOL(true), [CKA.UNWRAP] = eCK.BBOOL(true)})
local key = ok(lib:generate_key(s, {mechanism = CKM.AES_KEY_GEN}, {[CKA.VALUE_LEN] = eCK.ULONG(16),
  [CKA.ENCRYPT] = eCK.BBOOL(true), [CKA.EXTRACTABLE] = eCK.BBOOL(true), [CKA.SENSITIVE] = eCK.BBOOL(true),
  [CKA.TOKEN] = eCK.BBOOL(false)}))
local wrap = {mechanism = CKM.AES_KEY_WRAP}
local wrapped = ok(lib:wrap_key(s, wrap, kek, key))
eq(#wrapped, 24, "16 bytes of key and the integrity block")
local copy = ok(lib:unwrap_key(s, wrap, kek, wrapped, {[CKA.CLASS] = eCK.ULONG(CKO.SECRET_KEY),
  [CKA.KEY_TYPE] = eCK.ULONG(CKK.AES), [CKA.ENCRYPT] = eCK.BBOOL(true), [CKA.TOKEN] = eCK.BBOOL(false)}))
check(copy ~= key, "a key of its own")
local cbc = {mechanism = CKM.AES_CBC, parameter = string.rep("\\0", 16)}
local data = string.rep("sixteen bytes!!!", 4)
eq(ok(lib:encrypt_buffer(s, copy, cbc, data, 64)), ok(lib:encrypt_buffer(s, key, cbc, data, 64)))
check(lib:unwrap_key(s, wrap, kek, "\\1" .. string.sub(wrapped, 2), {[CKA.CLASS] = eCK.ULONG(CKO.SECRET_KEY),
  [CKA.KEY_TYPE] = eCK.ULONG(CKK.AES)}) ~= 0, "a wrapped key that lost its integrity")
-- A copy with one attribute changed, and the sizes the module gives.
local renamed = ok(lib:copy_object(s, copy, {[CKA.LABEL] = "copied"}))
eq(ok(lib:get_attribute_value(s, renamed, CKA.LABEL)), "copied")
eq(ok(lib:encrypt_buffer(s, renamed, cbc, data, 64)), ok(lib:encrypt_buffer(s, key, cbc, data, 64)))
eq(type(ok(lib:get_object_size(s, renamed))), "number")
eq(lib:get_object_size(s, 4242), CKR.OBJECT_HANDLE_INVALID)
""")

    def test_two_ecdh_derivations_agree(self):
        self.passes("""
local lib, slot, s = fresh_token()
local function pair()
  local pub, priv = ok(lib:generate_key_pair(s, {mechanism = CKM.EC_KEY_PAIR_GEN},
    {[CKA.TOKEN] = eCK.BBOOL(false), [CKA.EC_PARAMS] = unhex("06082A8648CE3D030107")},
    {[CKA.TOKEN] = eCK.BBOOL(false), [CKA.DERIVE] = eCK.BBOOL(true), [CKA.PRIVATE] = eCK.BBOOL(true)}))
  -- The point is a DER OCTET STRING: its 65 bytes follow the tag and length.
  return string.sub(ok(lib:get_attribute_value(s, pub, CKA.EC_POINT)), 3), priv
end
local a_point, a = pair()
local b_point, b = pair()
local secret = {[CKA.CLASS] = eCK.ULONG(CKO.SECRET_KEY), [CKA.KEY_TYPE] = eCK.ULONG(CKK.GENERIC_SECRET),
  [CKA.VALUE_LEN] = eCK.ULONG(32), [CKA.SENSITIVE] = eCK.BBOOL(false), [CKA.EXTRACTABLE] = eCK.BBOOL(true),
  [CKA.TOKEN] = eCK.BBOOL(false)}
local function derive(priv, point, kind)
  return ok(lib:derive_key(s, {mechanism = kind or CKM.ECDH1_DERIVE, parameter = {kdf = CKD.NULL, public_data = point}},
                            priv, secret))
end
local ab = ok(lib:get_attribute_value(s, derive(a, b_point), CKA.VALUE))
local ba = ok(lib:get_attribute_value(s, derive(b, a_point), CKA.VALUE))
eq(#ab, 32)
eq(ab, ba, "both sides derive the same secret")
check(ab ~= ok(lib:get_attribute_value(s, derive(a, a_point), CKA.VALUE)), "another point, another secret")
""")

    def test_aes_gcm_opens_with_cryptodome(self):
        key, iv, aad = bytes(range(16)), bytes(range(100, 112)), b"header bytes"
        plain = b"GCM plaintext of forty-one bytes in total"
        self.passes("""
local lib, slot, s = fresh_token()
local key = aes_key(lib, s, unhex(__argv[1]))
local gcm = {mechanism = CKM.AES_GCM, parameter = {iv = unhex(__argv[2]), aad = __argv[3], tag_bits = 128}}
local sealed = ok(lib:encrypt_buffer(s, key, gcm, __argv[4], 128))
eq(#sealed, 41 + 16, "ciphertext and tag")
write_file("sealed", sealed)
eq(ok(lib:decrypt_buffer(s, key, gcm, sealed, 128)), __argv[4])
local other = {mechanism = CKM.AES_GCM, parameter = {iv = unhex(__argv[2]), aad = "other header", tag_bits = 128}}
check(lib:decrypt_buffer(s, key, other, sealed, 128) ~= 0, "the header is authenticated")
""", key.hex(), iv.hex(), aad.decode(), plain.decode(), cwd=self.tmp)
        sealed = self.read("sealed")
        cipher = AES.new(key, AES.MODE_GCM, nonce=iv)
        cipher.update(aad)
        self.assertEqual(cipher.decrypt_and_verify(sealed[:-16], sealed[-16:]), plain)

    def test_oaep_both_ways_with_cryptodome(self):
        key = RSA.generate(2048)
        oaep = PKCS1_OAEP.new(key, hashAlgo=SHA1, label=LABEL)
        self.write("sealed-by-peer", oaep.encrypt(b"sealed by the peer"))
        for name in ("n", "e", "d", "p", "q"):
            self.write(name, int(getattr(key, name)).to_bytes(256 if name in "nd" else 128, "big").lstrip(b"\0"))
        crt = {"u": pow(key.q, -1, key.p), "dp": key.d % (key.p - 1), "dq": key.d % (key.q - 1)}
        for name, value in crt.items():
            self.write(name, int(value).to_bytes(128, "big").lstrip(b"\0"))
        self.passes("""
local lib, slot, s = fresh_token()
local function read(name) return assert(io.open(name, "rb")):read("*a") end
local n, e, d, p, q = read("n"), read("e"), read("d"), read("p"), read("q")
local priv = ok(lib:create_object(s, {[CKA.CLASS] = eCK.ULONG(CKO.PRIVATE_KEY), [CKA.KEY_TYPE] = eCK.ULONG(CKK.RSA),
  [CKA.TOKEN] = eCK.BBOOL(false), [CKA.PRIVATE] = eCK.BBOOL(true), [CKA.DECRYPT] = eCK.BBOOL(true),
  [CKA.MODULUS] = n, [CKA.PUBLIC_EXPONENT] = e, [CKA.PRIVATE_EXPONENT] = d, [CKA.PRIME_1] = p,
  [CKA.PRIME_2] = q, [CKA.EXPONENT_1] = read("dp"), [CKA.EXPONENT_2] = read("dq"), [CKA.COEFFICIENT] = read("u")}))
local pub = ok(lib:create_object(s, {[CKA.CLASS] = eCK.ULONG(CKO.PUBLIC_KEY), [CKA.KEY_TYPE] = eCK.ULONG(CKK.RSA),
  [CKA.TOKEN] = eCK.BBOOL(false), [CKA.ENCRYPT] = eCK.BBOOL(true), [CKA.MODULUS] = n, [CKA.PUBLIC_EXPONENT] = e}))
local label = __argv[1]
local oaep = {mechanism = CKM.RSA_PKCS_OAEP, parameter = {hash = CKM.SHA_1, mgf = 1, source = label}}
eq(ok(lib:decrypt_buffer(s, priv, oaep, read("sealed-by-peer"), 256)), "sealed by the peer")
local other = {mechanism = CKM.RSA_PKCS_OAEP, parameter = {hash = CKM.SHA256, mgf = 2, source = label}}
check(lib:decrypt_buffer(s, priv, other, read("sealed-by-peer"), 256) ~= 0, "the structure reaches the module")
write_file("sealed-by-kvx", ok(lib:encrypt_buffer(s, pub, oaep, "sealed by kvx", 256)))
""", LABEL.decode(), cwd=self.tmp)
        self.assertEqual(oaep.decrypt(self.read("sealed-by-kvx")), b"sealed by kvx")

    def test_multi_part_operations_equal_one_shot(self):
        self.passes("""
local lib, slot, s = fresh_token()
local pub, priv = rsa_pair(lib, s)
local m = {mechanism = CKM.SHA256_RSA_PKCS}
local text = string.rep("a line of text\\n", 40)
local one_shot = ok(lib:sign_buffer(s, priv, m, text, 256))
eq(lib:sign_init(s, priv, m), 0)
eq(select("#", lib:sign_update(s, string.sub(text, 1, 100))), 1, "an update without output: the rv")
eq(lib:sign_update(s, string.sub(text, 101)), 0)
eq(ok(lib:sign_final(s)), one_shot, "multi-part signature")
eq(lib:sign_final(s), CKR.OPERATION_NOT_INITIALIZED, "the operation ended")
eq(lib:verify_init(s, pub, m), 0)
eq(lib:verify_update(s, string.sub(text, 1, 7)), 0)
eq(lib:verify_update(s, string.sub(text, 8)), 0)
eq(lib:verify_final(s, one_shot), 0)
eq(lib:verify_init(s, pub, m), 0)
eq(lib:verify_update(s, "other"), 0)
eq(lib:verify_final(s, one_shot), CKR.SIGNATURE_INVALID)

local key = aes_key(lib, s, string.rep("k", 16))
local cbc = {mechanism = CKM.AES_CBC_PAD, parameter = string.rep("\\7", 16)}
local whole = ok(lib:encrypt_buffer(s, key, cbc, text, 1024))
eq(lib:encrypt_init(s, key, cbc), 0)
local parts = {}
for i = 1, string.len(text), 37 do
  table.insert(parts, ok(lib:encrypt_update(s, string.sub(text, i, i + 36))))
end
table.insert(parts, ok(lib:encrypt_final(s)))
eq(table.concat(parts), whole, "multi-part ciphertext")
eq(lib:decrypt_init(s, key, cbc), 0)
local a = ok(lib:decrypt_update(s, string.sub(whole, 1, 33)))
local b = ok(lib:decrypt_update(s, string.sub(whole, 34)))
eq(a .. b .. ok(lib:decrypt_final(s)), text, "multi-part plaintext")
-- An operation that a script started is its own: a one-step call on the session meets it.
eq(lib:sign_init(s, priv, m), 0)
eq(lib:sign_buffer(s, priv, m, "x", 256), CKR.OPERATION_ACTIVE)
eq(ok(lib:sign_final(s)), ok(lib:sign_buffer(s, priv, m, "", 256)))
""")
        records = "\n".join(self.records())
        self.assertNotIn("a line of text", records)
        self.assertRecordsInOrder([
            "p11_lib_sign_init(): C_SignInit: rv: 0x0",
            "p11_lib_sign_update(): C_SignUpdate: rv: 0x0",
            "p11_lib_sign_final(): C_SignFinal: rv: 0x0",
            "p11_lib_verify_final(): C_VerifyFinal: rv: 0x0",
            "p11_lib_encrypt_init(): C_EncryptInit: rv: 0x0",
            "p11_lib_encrypt_update(): C_EncryptUpdate: rv: 0x0",
            "p11_lib_encrypt_final(): C_EncryptFinal: rv: 0x0",
            "p11_lib_decrypt_final(): C_DecryptFinal: rv: 0x0",
        ])

    def test_several_attributes_in_one_call(self):
        self.passes("""
local lib, slot, s = fresh_token()
local pub, priv = rsa_pair(lib, s)
local values = ok(lib:get_attribute_values(s, pub, {CKA.MODULUS, CKA.PUBLIC_EXPONENT, CKA.LABEL, CKA.CLASS}))
eq(values[CKA.MODULUS], ok(lib:get_attribute_value(s, pub, CKA.MODULUS)))
eq(values[CKA.PUBLIC_EXPONENT], "\\1\\0\\1")
eq(values[CKA.LABEL], "rsa")
eq(values[CKA.CLASS], eCK.ULONG(CKO.PUBLIC_KEY))
-- A sensitive attribute is left out and the rv says why; the others are there.
local rv, some = lib:get_attribute_values(s, priv, {CKA.PRIVATE_EXPONENT, CKA.MODULUS, 0x7FFFFFF0})
eq(rv, CKR.ATTRIBUTE_SENSITIVE)
eq(some[CKA.PRIVATE_EXPONENT], nil)
eq(some[0x7FFFFFF0], nil)
eq(some[CKA.MODULUS], values[CKA.MODULUS])
local rv, none = lib:get_attribute_values(s, pub, {0x7FFFFFF0})
eq(rv, CKR.ATTRIBUTE_TYPE_INVALID)
eq(next(none), nil)
-- Values larger than kvx's first buffers are asked for.
local big = string.rep("0123456789", 300)
local o = ok(lib:create_object(s, {[CKA.CLASS] = eCK.ULONG(CKO.DATA), [CKA.TOKEN] = eCK.BBOOL(false),
                                    [CKA.VALUE] = big, [CKA.LABEL] = "big"}))
local got = ok(lib:get_attribute_values(s, o, {CKA.LABEL, CKA.VALUE, CKA.CLASS}))
eq(got[CKA.VALUE], big)
eq(got[CKA.LABEL], "big")
eq(got[CKA.CLASS], eCK.ULONG(CKO.DATA))
eq(next(ok(lib:get_attribute_values(s, o, {}))), nil, "an empty list")
raises("attribute types expected", lib.get_attribute_values, lib, s, o, {"label"})
local info = ok(lib:get_info())
eq(info.cryptokiVersion.major, 2)
check(string.find(info.manufacturerID, "SoftHSM", 1, true), info.manufacturerID)
eq(#info.libraryDescription, 32)
""")
        records = self.records()
        first = records.index("p11_lib_get_attribute_values(): hSession: 0x1, hObject: 0x2, ulCount=0x4")
        self.assertEqual(records[first + 1], "p11_lib_get_attribute_values(): (1) rv: 0x0")
        self.assertFalse(records[first + 2].startswith("p11_lib_get_attribute_values(): ("), "one call")
        self.assertRecordsInOrder([
            "p11_lib_get_attribute_values(): (1) rv: 0x150",
            "p11_lib_get_attribute_values(): (2) rv: 0x0",
            "p11_lib_get_attribute_values(): (3) rv: 0x0",
        ], records)

    def test_parameter_tables_refuse_what_they_do_not_know(self):
        self.passes("""
local lib, slot, s = fresh_token()
local key = aes_key(lib, s, string.rep("k", 16))
each({
  {name = "unknown field", p = {iv = "123456789012", nonce = "x"}, m = CKM.AES_GCM,
   message = "unknown mechanism parameter field 'nonce'"},
  {name = "number key", p = {[1] = "x"}, m = CKM.AES_GCM, message = "unknown mechanism parameter field '1'"},
  {name = "bytes as a number", p = {iv = 12}, m = CKM.AES_GCM, message = "mechanism parameter field 'iv' must be a string"},
  {name = "number as bytes", p = {salt_length = "32"}, m = CKM.SHA256_RSA_PKCS_PSS,
   message = "mechanism parameter field 'salt_length' must be a number"},
  {name = "no table form", p = {iv = "x"}, m = CKM.AES_CBC, message = "mechanism 0x1082 takes no parameter table"},
}, function(c)
  raises("bad argument #4 to '?' (" .. c.message .. ")", lib.encrypt_buffer, lib, s, key,
         {mechanism = c.m, parameter = c.p}, "data", 64)
end)
-- Absent fields take their defaults: a GCM tag of 128 bits.
local sealed = ok(lib:encrypt_buffer(s, key, {mechanism = CKM.AES_GCM, parameter = {iv = "twelve bytes"}}, "data", 64))
eq(#sealed, 4 + 16)
""")

    def test_a_refused_allocation_leaves_the_session_usable(self):
        self.passes("""
local lib, slot, s = fresh_token()
local pub, priv = rsa_pair(lib, s)
local key = aes_key(lib, s, string.rep("k", 16))
local ecb = {mechanism = CKM.AES_ECB}
local block = string.rep("B", 16)
each({
  {name = "encrypt", f = function(size) return lib:encrypt_buffer(s, key, ecb, block, size) end},
  {name = "sign", f = function(size) return lib:sign_buffer(s, priv, {mechanism = CKM.SHA256_RSA_PKCS}, "x", size) end},
}, function(c)
  eq(select("#", c.f(2^29)), 1, "the rv alone")
  eq(c.f(2^29), CKR.HOST_MEMORY)
  -- No operation was left active on the session.
  eq(#ok(c.f(256)) > 0, true)
  eq(#ok(lib:encrypt_buffer(s, key, ecb, block, 16)), 16)
  eq(#ok(lib:digest_buffer(s, {mechanism = CKM.SHA256}, "abc")), 32)
end)
""")

    def test_templates_survive_a_mechanism_that_runs_the_collector(self):
        # The mechanism's __index drops the template's labels and collects them; the key still
        # gets the label the template held when the method was called.
        self.passes("""
local lib, slot, s = fresh_token()
local function label(name) return string.rep("L", 60) .. name end
local function hostile(fields, ...)
  local templates = {...}
  return setmetatable({}, {__index = function(_, k)
    if k == "mechanism" then
      for _, t in ipairs(templates) do t[CKA.LABEL] = nil end
      collectgarbage()
      local junk = {}
      for i = 1, 5000 do junk[i] = string.rep("Z", 63) .. i end
    end
    return fields[k]
  end})
end
local function secret(name, extra)
  local t = {[CKA.CLASS] = eCK.ULONG(CKO.SECRET_KEY), [CKA.TOKEN] = eCK.BBOOL(false), [CKA.LABEL] = label(name)}
  for k, v in pairs(extra) do t[k] = v end
  return t
end
local kek = aes_key(lib, s, string.rep("K", 16), {[CKA.WRAP] = eCK.BBOOL(true), [CKA.UNWRAP] = eCK.BBOOL(true)})
local plain = aes_key(lib, s, string.rep("P", 16), {[CKA.EXTRACTABLE] = eCK.BBOOL(true)})
local wrapped = ok(lib:wrap_key(s, {mechanism = CKM.AES_KEY_WRAP}, kek, plain))
local ec_pub, ec_priv = ok(lib:generate_key_pair(s, {mechanism = CKM.EC_KEY_PAIR_GEN},
  {[CKA.TOKEN] = eCK.BBOOL(false), [CKA.EC_PARAMS] = unhex("06082A8648CE3D030107")},
  {[CKA.TOKEN] = eCK.BBOOL(false), [CKA.DERIVE] = eCK.BBOOL(true)}))
local point = string.sub(ok(lib:get_attribute_value(s, ec_pub, CKA.EC_POINT)), 3)
each({
  {name = "generate_key", f = function()
    local t = secret("generate_key", {[CKA.VALUE_LEN] = eCK.ULONG(16)})
    return {ok(lib:generate_key(s, hostile({mechanism = CKM.AES_KEY_GEN}, t), t))}
  end},
  {name = "generate_key_pair", f = function()
    local public = {[CKA.TOKEN] = eCK.BBOOL(false), [CKA.EC_PARAMS] = unhex("06082A8648CE3D030107"),
                    [CKA.LABEL] = label("generate_key_pair")}
    local private = {[CKA.TOKEN] = eCK.BBOOL(false), [CKA.LABEL] = label("generate_key_pair")}
    return {ok(lib:generate_key_pair(s, hostile({mechanism = CKM.EC_KEY_PAIR_GEN}, public, private), public, private))}
  end},
  {name = "unwrap_key", f = function()
    local t = secret("unwrap_key", {[CKA.KEY_TYPE] = eCK.ULONG(CKK.AES)})
    return {ok(lib:unwrap_key(s, hostile({mechanism = CKM.AES_KEY_WRAP}, t), kek, wrapped, t))}
  end},
  {name = "derive_key", f = function()
    local t = secret("derive_key", {[CKA.KEY_TYPE] = eCK.ULONG(CKK.GENERIC_SECRET), [CKA.VALUE_LEN] = eCK.ULONG(32)})
    local m = hostile({mechanism = CKM.ECDH1_DERIVE, parameter = {kdf = CKD.NULL, public_data = point}}, t)
    return {ok(lib:derive_key(s, m, ec_priv, t))}
  end},
}, function(c)
  for _, key in ipairs(c.f()) do eq(ok(lib:get_attribute_value(s, key, CKA.LABEL)), label(c.name)) end
end)
""")

    def test_a_kept_output_ends_with_its_key(self):
        # A size query keeps the signature for the call that asks for it; a change to the key
        # in between sends that call to the module, which refuses it.
        self.passes("""
local lib, slot, s = fresh_token()
local other = ok(lib:open_session(slot, RW))
local m = {mechanism = CKM.ECDSA}
local digest = string.rep("d", 32)
local function destroy(priv) return lib:destroy_object(s, priv) end
each({
  {name = "destroyed", change = destroy, rv = CKR.OBJECT_HANDLE_INVALID},
  {name = "destroyed on another session", signer = other, change = destroy, rv = CKR.OBJECT_HANDLE_INVALID},
  {name = "no longer signing", change = function(priv)
     return lib:set_attribute_value(s, priv, {[CKA.SIGN] = eCK.BBOOL(false)})
   end, rv = CKR.KEY_FUNCTION_NOT_PERMITTED},
}, function(c)
  local signer = c.signer or s
  local pub, priv = ok(lib:generate_key_pair(s, {mechanism = CKM.EC_KEY_PAIR_GEN},
    {[CKA.TOKEN] = eCK.BBOOL(false), [CKA.EC_PARAMS] = unhex("06082A8648CE3D030107")},
    {[CKA.TOKEN] = eCK.BBOOL(false), [CKA.SIGN] = eCK.BBOOL(true)}))
  eq(ok(lib:sign_buffer(signer, priv, m, digest)), 64, "size query")
  eq(c.change(priv), 0)
  eq(select("#", lib:sign_buffer(signer, priv, m, digest, 64)), 1, "no signature")
  eq(lib:sign_buffer(signer, priv, m, digest, 64), c.rv)
end)
""")


if __name__ == "__main__":
    unittest.main()
