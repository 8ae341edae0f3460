"""P11_LIB against SoftHSM2: tokens, sessions and PINs, keys, signatures that OpenSSL
verifies, AES-CBC-PAD with an IV, objects and attributes, the buffer-size protocol; what kvx
creates is cross-checked with pkcs11-tool."""
import hashlib
import os
import subprocess
import unittest

from Cryptodome.PublicKey import ECC, RSA

from kvxtest import SOURCE_DIR
from p11test import SOFTHSM, P11TestCase


def der_integer(value):
    body = value.to_bytes((value.bit_length() + 8) // 8, "big")
    return b"\x02" + bytes([len(body)]) + body


def ecdsa_der(raw):
    """PKCS#11 gives r || s; OpenSSL wants the DER SEQUENCE of two INTEGERs."""
    half = len(raw) // 2
    body = der_integer(int.from_bytes(raw[:half], "big")) + der_integer(int.from_bytes(raw[half:], "big"))
    return b"\x30" + bytes([len(body)]) + body


class TokensAndSessions(P11TestCase):
    def test_token_slot_and_session_information(self):
        self.assertPasses("""
local lib, slot, s = fresh_token("short")
local all = ok(lib:get_slot_list())
eq(#all, 2, "the token and a free slot")
local info = ok(lib:get_token_info(slot))
eq(info.label, "short" .. string.rep(" ", 27), "label keeps its blanks")
eq(#info.manufacturerID .. "," .. #info.model .. "," .. #info.serialNumber .. "," .. #info.utcTime, "32,16,16,16")
check(info.flags * CKF.TOKEN_INITIALIZED == CKF.TOKEN_INITIALIZED, "token initialised")
check(info.flags * CKF.USER_PIN_INITIALIZED == CKF.USER_PIN_INITIALIZED, "user PIN set")
eq(info.ulMaxSessionCount, 0, "effectively infinite")
eq(info.ulTotalPublicMemory, -1, "unavailable information")
eq(type(info.hardwareVersion.major), "number")
local slot_info = ok(lib:get_slot_info(slot))
eq(#slot_info.slotDescription .. "," .. #slot_info.manufacturerID, "64,32")
check(slot_info.flags * CKF.TOKEN_PRESENT == CKF.TOKEN_PRESENT, "token present")

local ro = ok(lib:open_session(slot))
local ro_info = ok(lib:get_session_info(ro))
eq(ro_info.slotID, slot)
eq(ro_info.state, CKS.RO_USER_FUNCTIONS)
eq(ro_info.flags.asnumber, CKF.SERIAL_SESSION.asnumber, "read-only serial session")
eq(lib:create_object(ro, {[CKA.CLASS] = eCK.ULONG(CKO.DATA), [CKA.TOKEN] = eCK.BBOOL(true)}), CKR.SESSION_READ_ONLY)
local rw_info = ok(lib:get_session_info(s))
eq(rw_info.state, CKS.RW_USER_FUNCTIONS)
eq(rw_info.flags.asnumber, RW)

local mechanisms = ok(lib:get_mechanism_list(slot))
local seen = {}
for _, m in ipairs(mechanisms) do seen[m] = true end
check(seen[CKM.SHA256_RSA_PKCS] and seen[CKM.AES_CBC_PAD] and seen[CKM.ECDSA], "mechanism list")
local m = ok(lib:get_mechanism_info(slot, CKM.RSA_PKCS_KEY_PAIR_GEN))
check(m.ulMinKeySize <= 1024 and m.ulMaxKeySize >= 4096, "key sizes")
check(m.flags * CKF.GENERATE_KEY_PAIR == CKF.GENERATE_KEY_PAIR, "mechanism flags")
eq(lib:get_mechanism_info(slot, 0x7FFFFFF0), CKR.MECHANISM_INVALID)
eq(lib:get_token_info(4242), CKR.SLOT_ID_INVALID)

eq(lib:close_session(ro), 0)
eq(lib:close_session(ro), CKR.SESSION_HANDLE_INVALID)
eq(lib:close_all_sessions(slot), 0)
eq(lib:get_session_info(s), CKR.SESSION_HANDLE_INVALID)

-- A label longer than the field is cut to its 32 bytes.
eq(lib:init_token(slot, SO_PIN, string.rep("L", 40)), 0)
local slots = ok(lib:get_slot_list(true))
eq(ok(lib:get_token_info(slots[1])).label, string.rep("L", 32))
""")

    def test_a_library_closed_while_its_mechanism_is_read(self):
        # Reading a mechanism table may run script code; one that closes the library ends the
        # object, and the method stops before it reaches the module.
        self.assertPasses("""
local calls = {
  function(lib, s, m) return lib:generate_key(s, m, {[CKA.VALUE_LEN] = eCK.ULONG(16)}) end,
  function(lib, s, m) return lib:sign_buffer(s, 1, m, "data") end,
}
for _, call in ipairs(calls) do
  local lib, slot, s = fresh_token()
  local m = setmetatable({}, {__index = function(_, key) lib:close() return nil end})
  raises("P11 LIB closed!", call, lib, s, m)
  raises("P11 LIB closed!", lib.get_slot_list, lib)
end
""")

    def test_login_and_pins_never_logged(self):
        self.assertPasses("""
local lib, slot, s = fresh_token()
eq(lib:login(s, CKU.USER, USER_PIN), CKR.USER_ALREADY_LOGGED_IN)
eq(lib:logout(s), 0)
eq(lib:login(s, CKU.USER, "wrong-pin-1"), CKR.PIN_INCORRECT)
eq(select("#", lib:login(s, CKU.USER, "wrong-pin-1")), 1, "a failure is the only result")
eq(lib:login(s, CKU.USER), CKR.ARGUMENTS_BAD, "no PIN and no protected path")
eq(lib:login(s, CKU.USER, USER_PIN), 0)
eq(lib:change_pin(s, "wrong-pin-2", "changed-pin-9"), CKR.PIN_INCORRECT)
eq(lib:change_pin(s, USER_PIN, "changed-pin-9"), 0)
eq(lib:logout(s), 0)
eq(lib:login(s, CKU.USER, USER_PIN), CKR.PIN_INCORRECT)
eq(lib:login(s, CKU.USER, "changed-pin-9"), 0)
eq(lib:logout(s), 0)
-- The security officer resets the user's PIN.
eq(lib:login(s, CKU.SO, SO_PIN), 0)
eq(lib:reset_pin(s, "reset-pin-5"), 0)
eq(lib:logout(s), 0)
eq(lib:login(s, CKU.USER, "reset-pin-5"), 0)
lib:close(true)
""")
        records = self.records()
        text = "\n".join(records)
        for pin in ("so-secret-77", "user-secret-42", "wrong-pin-1", "changed-pin-9", "reset-pin-5"):
            self.assertNotIn(pin, text)
        self.assertRecordsInOrder([
            'p11_lib_init_token(): slotId: 0, szPin:"***", label: "kvx test"',
            "p11_lib_init_token(): C_InitToken: rv: 0x0",
            'p11_lib_login(): hSession: 0x1, userType: 0x0, szPin:"***"',
            "p11_lib_login(): C_Login: rv: 0x0",
            'p11_lib_reset_pin(): hSession: 0x1, szNewPin:"***"',
            "p11_lib_reset_pin(): C_InitPIN: rv: 0x0",
            "p11_lib_logout(): hSession: 0x1",
            "p11_lib_logout(): C_Logout: rv: 0x0",
            "p11_lib_login(): C_Login: rv: 0xa0",
            'p11_lib_login(): hSession: 0x1, userType: 0x1, szPin:"***"',  # no PIN at all
            "p11_lib_login(): C_Login: rv: 0x7",
            'p11_lib_change_pin(): hSession: 0x1, szOldPin:"***", szNewPin:"***"',
            "p11_lib_change_pin(): C_SetPIN: rv: 0x0",
            "p11_lib_close(): closing all session on all slots",
        ], records)
        self.assertTrue(any(r.startswith("p11_lib_open_session(): slotId: ") and r.endswith(", flags: 0x6")
                            for r in records))


    def test_each_method_logs_its_steps(self):
        self.assertPasses("""
local lib, slot, s = fresh_token()
write_file("slot", string.format("%d", slot))
ok(lib:get_slot_info(slot))
ok(lib:get_token_info(slot))
ok(lib:get_mechanism_list(slot))
ok(lib:get_mechanism_info(slot, CKM.AES_KEY_GEN))
local ro = ok(lib:open_session(slot))
ok(lib:get_session_info(ro))
eq(lib:close_session(ro), 0)
ok(lib:generate_key(s, {mechanism = CKM.AES_KEY_GEN}, {[CKA.VALUE_LEN] = eCK.ULONG(16), [CKA.TOKEN] = eCK.BBOOL(false)}))
ok(lib:generate_key_pair(s, {mechanism = CKM.EC_KEY_PAIR_GEN}, {[CKA.EC_PARAMS] = unhex("06082A8648CE3D030107")}, {}))
eq(lib:close_all_sessions(slot), 0)
eq(lib:init_token(slot, SO_PIN), CKR.ARGUMENTS_BAD, "a token needs its label")
""")
        with open(os.path.join(self.tmp, "slot")) as f:
            slot = int(f.read())
        self.assertRecordsInOrder([
            "p11_lib_get_slot_info(): slotId: %d" % slot,
            "p11_lib_get_slot_info(): C_GetSlotInfo: rv: 0x0",
            "p11_lib_get_token_info(): slotId: %d" % slot,
            "p11_lib_get_token_info(): C_GetTokenInfo: rv: 0x0",
            "p11_lib_get_mechanism_list(): slotId: %d" % slot,
            "p11_lib_get_mechanism_list(): C_GetMechanismList: rv: 0x0",
            "p11_lib_get_mechanism_info(): slotId: %d, mechanismType: %d" % (slot, 0x1080),
            "p11_lib_open_session(): slotId: %d, flags: 0x4" % slot,
            "p11_lib_open_session(): C_OpenSession: rv: 0x0",
            "p11_lib_get_session_info(): hSession: 0x2",
            "p11_lib_get_session_info(): C_GetSessionInfo: rv: 0x0",
            "p11_lib_close_session(): hSession: 0x2",
            "p11_lib_close_session(): C_CloseSession: rv: 0x0",
            "p11_lib_generate_key(): entry",
            "p11_lib_generate_key(): ulCountPub=0x2",
            "p11_lib_generate_key(): C_GenerateKey() rv=0x0",
            "p11_lib_generate_key_pair(): entry",
            "p11_lib_generate_key_pair(): ulCountPub=0x1 ulCountPriv=0x0",
            "p11_lib_generate_key_pair(): C_GenerateKeyPair() rv=0x0",
            "p11_lib_close_all_sessions(): slotId: 0x%x" % slot,
            "p11_lib_close_all_sessions(): C_CloseAllSessions: rv: 0x0",
            'p11_lib_init_token(): slotId: %d, szPin:"***", label: "<null>"' % slot,
            "p11_lib_init_token(): C_InitToken: rv: 0x7",
        ])


class Signatures(P11TestCase):
    def verify(self, public_pem, data, signature, *options):
        self.write("pub.pem", public_pem)
        self.write("data", data)
        self.write("sig", signature)
        out = self.openssl("dgst", "-sha256", *options, "-verify", os.path.join(self.tmp, "pub.pem"),
                           "-signature", os.path.join(self.tmp, "sig"), os.path.join(self.tmp, "data"))
        self.assertEqual(out, b"Verified OK\n")

    def read(self, name):
        with open(os.path.join(self.tmp, name), "rb") as f:
            return f.read()

    def test_rsa_pkcs1_and_pss_with_the_size_protocol(self):
        self.assertPasses("""
local lib, slot, s = fresh_token()
local pub, priv = ok(lib:generate_key_pair(s, {mechanism = CKM.RSA_PKCS_KEY_PAIR_GEN},
  {[CKA.TOKEN] = eCK.BBOOL(true), [CKA.MODULUS_BITS] = eCK.ULONG(2048), [CKA.PUBLIC_EXPONENT] = "\\1\\0\\1",
   [CKA.VERIFY] = eCK.BBOOL(true), [CKA.LABEL] = "kvx rsa"},
  {[CKA.TOKEN] = eCK.BBOOL(true), [CKA.PRIVATE] = eCK.BBOOL(true), [CKA.SENSITIVE] = eCK.BBOOL(true),
   [CKA.SIGN] = eCK.BBOOL(true), [CKA.LABEL] = "kvx rsa"}))
local mechanism = {mechanism = CKM.SHA256_RSA_PKCS}
local size = ok(lib:sign_buffer(s, priv, mechanism, "message one"))
eq(size, 256, "size query")
local signature = ok(lib:sign_buffer(s, priv, mechanism, "message one", size))
eq(#signature, 256)
-- Too small a buffer is the module's answer; the next call still starts afresh.
eq(lib:sign_buffer(s, priv, mechanism, "message one", 16), CKR.BUFFER_TOO_SMALL)
eq(ok(lib:sign_buffer(s, priv, mechanism, "message one", 512)), signature, "deterministic PKCS#1 v1.5")
-- PSS needs its parameter: SHA-256, MGF1 with SHA-256 (CKG_MGF1_SHA256 = 2), 32 bytes of salt.
local pss = {mechanism = CKM.SHA256_RSA_PKCS_PSS,
             parameter = eCK.MECHANISM_TYPE(CKM.SHA256) .. eCK.RSA_PKCS_MGF_TYPE(2) .. eCK.ULONG(32)}
local pss_signature = ok(lib:sign_buffer(s, priv, pss, "message one", 256))
eq(lib:sign_buffer(s, priv, {mechanism = CKM.SHA256_RSA_PKCS_PSS}, "message one", 256), CKR.ARGUMENTS_BAD,
   "PSS without its parameter")
write_file("n", ok(lib:get_attribute_value(s, pub, CKA.MODULUS)))
write_file("e", ok(lib:get_attribute_value(s, pub, CKA.PUBLIC_EXPONENT)))
write_file("pkcs1", signature)
write_file("priv", string.format("%x", priv))
write_file("pss", pss_signature)
eq(lib:get_attribute_value(s, priv, CKA.PRIVATE_EXPONENT), CKR.ATTRIBUTE_SENSITIVE)
eq(lib:get_attribute_value(s, priv, CKA.PRIVATE_EXPONENT, true), CKR.ATTRIBUTE_SENSITIVE)
""")
        key = RSA.construct((int.from_bytes(self.read("n"), "big"), int.from_bytes(self.read("e"), "big")))
        pem = key.public_key().export_key()
        self.verify(pem, b"message one", self.read("pkcs1"))
        self.verify(pem, b"message one", self.read("pss"), "-sigopt", "rsa_padding_mode:pss", "-sigopt",
                    "rsa_pss_saltlen:32")
        # One signature per size-query pair: the query signs into a buffer of the size asked for
        # and keeps the signature for the call with the length; no init meets an active one.
        key = self.read("priv").decode()
        records = self.records()
        self.assertRecordsInOrder([
            "p11_lib_sign_buffer(): hSession: 0x1, mechanism: 0x40, hKey: 0x%s, allocatedSize: 0" % key,
            'p11_lib_sign_buffer(): to sign: 0xb, "\\x6d\\x65\\x73\\x73\\x61\\x67\\x65\\x20\\x6f\\x6e\\x65"',
            "p11_lib_sign_buffer(): C_SignInit: rv: 0x0",
            "p11_lib_sign_buffer(): C_Sign: rv: 0x0",
            "p11_lib_sign_buffer(): C_Sign: rv: 0x0",
            "p11_lib_sign_buffer(): signature len: 0x100",
            "p11_lib_sign_buffer(): hSession: 0x1, mechanism: 0x40, hKey: 0x%s, allocatedSize: 256" % key,
            'p11_lib_sign_buffer(): to sign: 0xb, "\\x6d\\x65\\x73\\x73\\x61\\x67\\x65\\x20\\x6f\\x6e\\x65"',
            "p11_lib_sign_buffer(): output of the size query: 0x100",
            "p11_lib_sign_buffer(): hSession: 0x1, mechanism: 0x40, hKey: 0x%s, allocatedSize: 16" % key,
            "p11_lib_sign_buffer(): C_SignInit: rv: 0x0",
            "p11_lib_sign_buffer(): C_Sign: rv: 0x150",
            "p11_lib_sign_buffer(): C_Sign: rv: 0x0",
            "p11_lib_sign_buffer(): hSession: 0x1, mechanism: 0x40, hKey: 0x%s, allocatedSize: 512" % key,
            'p11_lib_sign_buffer(): to sign: 0xb, "\\x6d\\x65\\x73\\x73\\x61\\x67\\x65\\x20\\x6f\\x6e\\x65"',
            "p11_lib_sign_buffer(): output of the size query: 0x100",
        ], records)
        first = records.index("p11_lib_sign_buffer(): hSession: 0x1, mechanism: 0x40, hKey: 0x%s, allocatedSize: 256"
                              % key)
        self.assertNotIn("p11_lib_sign_buffer(): C_SignInit: rv: 0x0", records[first:first + 4])
        self.assertFalse([r for r in records if r.endswith("Init: rv: 0x90")])
        self.assertTrue(any(r.startswith("p11_lib_sign_buffer(): signature: 0x100, \"\\x") for r in self.records()))

    def test_ecdsa_p256(self):
        digest = hashlib.sha256(b"message two").hexdigest()
        self.assertPasses("""
local lib, slot, s = fresh_token()
local p256 = unhex("06082A8648CE3D030107")
local pub, priv = ok(lib:generate_key_pair(s, {mechanism = CKM.EC_KEY_PAIR_GEN},
  {[CKA.TOKEN] = eCK.BBOOL(false), [CKA.EC_PARAMS] = p256, [CKA.VERIFY] = eCK.BBOOL(true)},
  {[CKA.TOKEN] = eCK.BBOOL(false), [CKA.PRIVATE] = eCK.BBOOL(true), [CKA.SIGN] = eCK.BBOOL(true)}))
local digest = unhex(__argv[1])
local size = ok(lib:sign_buffer(s, priv, {mechanism = CKM.ECDSA}, digest))
eq(size, 64)
write_file("sig", ok(lib:sign_buffer(s, priv, {mechanism = CKM.ECDSA}, digest, size)))
write_file("point", ok(lib:get_attribute_value(s, pub, CKA.EC_POINT)))
""", args=(digest,))
        point = self.read("point")
        self.assertEqual(point[:3], b"\x04\x41\x04")  # DER OCTET STRING of an uncompressed point
        key = ECC.construct(curve="P-256", point_x=int.from_bytes(point[3:35], "big"),
                            point_y=int.from_bytes(point[35:], "big"))
        self.verify(key.export_key(format="PEM").encode(), b"message two", ecdsa_der(self.read("sig")))

    def assertPasses(self, code, args=(), **kw):
        _, out, _ = self.run_p11(code + "\ndone()\n", *args, **kw)
        self.assertTrue(out.endswith(b"PASS\n"), out)


class Ciphers(P11TestCase):
    def test_aes_cbc_pad_with_an_iv_matches_openssl(self):
        key, iv = "00112233445566778899aabbccddeeff", "0f0e0d0c0b0a09080706050403020100"
        data = b"forty bytes of plain text for the token."
        expected = self.openssl("enc", "-aes-128-cbc", "-K", key, "-iv", iv, input=data)
        self.assertPasses("""
local lib, slot, s = fresh_token()
local key = ok(lib:create_object(s, {[CKA.CLASS] = eCK.ULONG(CKO.SECRET_KEY), [CKA.KEY_TYPE] = eCK.ULONG(CKK.AES),
  [CKA.VALUE] = unhex(__argv[1]), [CKA.ENCRYPT] = eCK.BBOOL(true), [CKA.DECRYPT] = eCK.BBOOL(true),
  [CKA.TOKEN] = eCK.BBOOL(false)}))
local mechanism = {mechanism = CKM.AES_CBC_PAD, parameter = unhex(__argv[2])}
local plain = __argv[3]
local size = ok(lib:encrypt_buffer(s, key, mechanism, plain))
eq(size, 48)
local cipher = ok(lib:encrypt_buffer(s, key, mechanism, plain, size))
eq(hex(cipher), string.upper(__argv[4]), "the same bytes as OpenSSL")
eq(lib:encrypt_buffer(s, key, mechanism, plain, 8), CKR.BUFFER_TOO_SMALL)
eq(ok(lib:encrypt_buffer(s, key, mechanism, plain, 64)), cipher, "the next call starts afresh")
-- The IV reaches the decryption too.
local size = ok(lib:decrypt_buffer(s, key, mechanism, cipher))
check(size >= 40, "decrypt size query")
eq(ok(lib:decrypt_buffer(s, key, mechanism, cipher, size)), plain)
eq(ok(lib:decrypt_buffer(s, key, mechanism, cipher, 48)), plain)
-- A generated key: sensitive, so its value is not given out.
local generated = ok(lib:generate_key(s, {mechanism = CKM.AES_KEY_GEN},
  {[CKA.VALUE_LEN] = eCK.ULONG(32), [CKA.ENCRYPT] = eCK.BBOOL(true), [CKA.DECRYPT] = eCK.BBOOL(true),
   [CKA.SENSITIVE] = eCK.BBOOL(true), [CKA.TOKEN] = eCK.BBOOL(false)}))
eq(lib:get_attribute_value(s, generated, CKA.VALUE), CKR.ATTRIBUTE_SENSITIVE)
eq(ok(lib:get_attribute_value(s, generated, CKA.VALUE_LEN)), eCK.ULONG(32))
local c2 = ok(lib:encrypt_buffer(s, generated, mechanism, plain, 64))
eq(ok(lib:decrypt_buffer(s, generated, mechanism, c2, 64)), plain)
""", args=(key, iv, data.decode(), expected.hex()))
        text = "\n".join(self.records())
        self.assertNotIn("forty bytes", text)
        self.assertNotIn("\\x66\\x6f\\x72\\x74\\x79", text)  # nor its escaped bytes
        self.assertRecordsInOrder([
            "p11_lib_encrypt_buffer(): hSession: 0x1, mechanism: 0x1085, hKey: 0x2, allocatedSize: 0",
            "p11_lib_encrypt_buffer(): C_EncryptInit: rv: 0x0",
            "p11_lib_encrypt_buffer(): C_Encrypt: rv: 0x0",
            "p11_lib_encrypt_buffer(): C_Encrypt: rv: 0x0",
            "p11_lib_encrypt_buffer(): encrypted len: 0x30",
            "p11_lib_encrypt_buffer(): hSession: 0x1, mechanism: 0x1085, hKey: 0x2, allocatedSize: 48",
            "p11_lib_encrypt_buffer(): output of the size query: 0x30",
            "p11_lib_encrypt_buffer(): hSession: 0x1, mechanism: 0x1085, hKey: 0x2, allocatedSize: 8",
            "p11_lib_encrypt_buffer(): C_EncryptInit: rv: 0x0",
            "p11_lib_encrypt_buffer(): C_Encrypt: rv: 0x150",
            "p11_lib_encrypt_buffer(): C_Encrypt: rv: 0x0",
            "p11_lib_encrypt_buffer(): hSession: 0x1, mechanism: 0x1085, hKey: 0x2, allocatedSize: 64",
            "p11_lib_encrypt_buffer(): output of the size query: 0x30",
            "p11_lib_decrypt_buffer(): hSession: 0x1, mechanism: 0x1085, hKey: 0x2, allocatedSize: 0",
            "p11_lib_decrypt_buffer(): C_DecryptInit: rv: 0x0",
            "p11_lib_decrypt_buffer(): C_Decrypt: rv: 0x0",
            "p11_lib_decrypt_buffer(): C_Decrypt: rv: 0x0",
            "p11_lib_decrypt_buffer(): decrypted len: 0x30",
            "p11_lib_decrypt_buffer(): output of the size query: 0x28",
            "p11_lib_decrypt_buffer(): decrypted len: 0x28",
            "p11_lib_decrypt_buffer(): C_DecryptInit: rv: 0x0",
            "p11_lib_decrypt_buffer(): C_Decrypt: rv: 0x0",
            "p11_lib_decrypt_buffer(): decrypted len: 0x28",
        ])
        self.assertFalse([r for r in self.records() if r.endswith("Init: rv: 0x90")])

    def assertPasses(self, code, args=(), **kw):
        _, out, _ = self.run_p11(code + "\ndone()\n", *args, **kw)
        self.assertTrue(out.endswith(b"PASS\n"), out)


class Objects(P11TestCase):
    def test_find_get_set_create_destroy(self):
        self.assertPasses("""
local lib, slot, s = fresh_token()
for i = 1, 300 do
  ok(lib:create_object(s, {[CKA.CLASS] = eCK.ULONG(CKO.DATA), [CKA.TOKEN] = eCK.BBOOL(false),
                            [CKA.LABEL] = "obj-" .. i, [CKA.VALUE] = "value " .. i}))
end
local all = ok(lib:find_objects(s, {}))
eq(table.getn(all), 300, "every object of the search")
local distinct = {}
for _, h in ipairs(all) do distinct[h] = true end
local n = 0
for _ in pairs(distinct) do n = n + 1 end
eq(n, 300, "each object once")
-- A template of more than 256 attributes is passed whole: 299 values of the label that do
-- not match, and the one that does, match nothing.
local wide = {}
for i = 1, 299 do wide[CKA.VENDOR_DEFINED + i] = "x" end
wide[CKA.LABEL] = "obj-7"
eq(table.getn(ok(lib:find_objects(s, wide))), 0, "no object has the vendor attributes")
local found = ok(lib:find_objects(s, {[CKA.LABEL] = "obj-7"}))
eq(table.getn(found), 1)
local o = found[1]
eq(table.getn(ok(lib:find_objects(s, {[CKA.CLASS] = eCK.ULONG(CKO.DATA), [CKA.LABEL] = "none"}))), 0)
eq(ok(lib:get_attribute_value(s, o, CKA.LABEL, true)), 5, "size only")
eq(ok(lib:get_attribute_value(s, o, CKA.VALUE)), "value 7")
eq(ok(lib:get_attribute_value(s, o, CKA.CLASS)), eCK.ULONG(CKO.DATA))
eq(lib:get_attribute_value(s, o, CKA.MODULUS), CKR.ATTRIBUTE_TYPE_INVALID)
eq(lib:set_attribute_value(s, o, {[CKA.LABEL] = "renamed"}), 0)
eq(ok(lib:get_attribute_value(s, o, CKA.LABEL)), "renamed")
eq(lib:destroy_object(s, o), 0)
eq(lib:get_attribute_value(s, o, CKA.LABEL), CKR.OBJECT_HANDLE_INVALID)
eq(lib:destroy_object(s, o), CKR.OBJECT_HANDLE_INVALID)
-- A search that fails does not leave the session's search open.
eq(lib:find_objects(4242, {}), CKR.SESSION_HANDLE_INVALID)
-- Token objects for pkcs11-tool to see.
ok(lib:create_object(s, {[CKA.CLASS] = eCK.ULONG(CKO.DATA), [CKA.TOKEN] = eCK.BBOOL(true),
                          [CKA.LABEL] = "kvx data", [CKA.APPLICATION] = "kvx", [CKA.VALUE] = "payload"}))
ok(lib:create_object(s, {[CKA.CLASS] = eCK.ULONG(CKO.SECRET_KEY), [CKA.KEY_TYPE] = eCK.ULONG(CKK.AES),
  [CKA.TOKEN] = eCK.BBOOL(true), [CKA.LABEL] = "kvx aes", [CKA.ID] = "\\171\\205",
  [CKA.VALUE] = string.rep("k", 16)}))
lib:close(true)
""")
        self.assertRecordsInOrder([
            "p11_lib_create_object(): entry",
            "p11_lib_create_object(): ulCount=0x4",
            "p11_lib_create_object(): C_CreateObject: rv=0x0",
            "p11_lib_find_objects(): ulCount=0x0",
            "p11_lib_find_objects(): ulCount=0x1",
            "p11_lib_get_attribute_value(): (1) rv: 0x0, 0x5",
            "p11_lib_get_attribute_value(): requested only size: 0x5",
            "p11_lib_get_attribute_value(): (1) rv: 0x0, 0x7",
            "p11_lib_get_attribute_value(): (2) rv: 0x0, 0x7",
            "p11_lib_get_attribute_value(): 0x7",
            "p11_lib_set_attribute_value(): C_SetAttributeValue() rv=0x0",
            "p11_lib_destroy_object(): C_DestroyObject() rv=0x0",
            "p11_lib_destroy_object(): C_DestroyObject() rv=0x82",
        ])
        listing = subprocess.run(["pkcs11-tool", "--module", SOFTHSM, "--list-objects", "--login", "--pin",
                                  "user-secret-42"], env=dict(os.environ, SOFTHSM2_CONF=self.conf),
                                 capture_output=True, check=True).stdout.decode()
        self.assertIn("Data object", listing)
        self.assertIn("label:          'kvx data'", listing)
        self.assertIn("application:    'kvx'", listing)
        self.assertIn("Secret Key Object; AES length 16", listing)
        self.assertIn("label:      kvx aes", listing)
        self.assertIn("ID:         abcd", listing)
        self.assertNotIn("obj-7", listing)  # session objects are gone


class Example(P11TestCase):
    def test_example_module_signs_and_openssl_verifies(self):
        rc, out, err = self.run_kvx(os.path.join(SOURCE_DIR, "examples", "p11_sign.kvx"), self.tmp, SOFTHSM,
                                    env=self.env)
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out, b"Verified OK\nsignature verified by OpenSSL\n")
        # The key is the token's: pkcs11-tool finds it there.
        listing = subprocess.run(["pkcs11-tool", "--module", SOFTHSM, "--list-objects"],
                                 env=dict(os.environ, SOFTHSM2_CONF=self.conf), capture_output=True,
                                 check=True).stdout.decode()
        self.assertIn("Public Key Object; RSA 2048 bits", listing)
        self.assertIn("label:      example key", listing)


if __name__ == "__main__":
    unittest.main()
