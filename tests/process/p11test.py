"""PKCS#11 process tests: kvx runs against a SoftHSM2 token store of the test's own (its own
SOFTHSM2_CONF, so tests run in parallel) with a clear-text log, and the records come back."""
import os
import subprocess

from kvxtest import KvxTestCase, cleartext_switch, log_records, module_bytes

SOFTHSM = os.environ.get("KVX_SOFTHSM", "/usr/lib/softhsm/libsofthsm2.so")
HOSTILE = os.environ.get("KVX_HOSTILE_P11", "")
NOT_PKCS11 = os.environ.get("KVX_NOT_PKCS11", "")
COUNTING = os.environ.get("KVX_COUNTING_P11", "")
SANITIZED = os.environ.get("KVX_SANITIZED", "0") not in ("", "0", "FALSE")

# Lua helpers every test module starts with.
PRELUDE = """
dofile(os.getenv("KVX_TESTLIB"))
SO_PIN, USER_PIN = "so-secret-77", "user-secret-42"
RW = (CKF.RW_SESSION + CKF.SERIAL_SESSION).asnumber

-- Initialises the store's free token, sets the user PIN and logs the user in on a
-- read-write session.
function fresh_token(label)
  local lib = p11wrap.load(os.getenv("KVX_SOFTHSM"))
  local rv, slots = lib:get_slot_list()
  eq(rv, 0, "get_slot_list")
  eq(lib:init_token(slots[#slots], SO_PIN, label or "kvx test"), 0, "init_token")
  rv, slots = lib:get_slot_list(true)
  local slot = slots[1]
  local rv, session = lib:open_session(slot, RW)
  eq(rv, 0, "open_session")
  eq(lib:login(session, CKU.SO, SO_PIN), 0, "SO login")
  eq(lib:reset_pin(session, USER_PIN), 0, "reset_pin")
  eq(lib:logout(session), 0, "logout")
  eq(lib:login(session, CKU.USER, USER_PIN), 0, "user login")
  return lib, slot, session
end

function write_file(name, data)
  local f = assert(io.open(name, "wb"))
  f:write(data)
  f:close()
end

-- The values after a CK_RV that must be 0.
function ok(rv, ...)
  eq(rv, 0, "CK_RV")
  return ...
end
"""


class P11TestCase(KvxTestCase):
    def setUp(self):
        super().setUp()
        tokens = os.path.join(self.tmp, "tokens")
        os.mkdir(tokens)
        os.mkdir(os.path.join(self.tmp, "nvlog"))
        self.conf = self.write("softhsm2.conf",
                               "directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n" % tokens)
        self.env = {"SOFTHSM2_CONF": self.conf, "TEMP": self.tmp, "LOCALAPPDATA": os.path.join(self.tmp, "unused"),
                    "SystemDrive": os.path.join(self.tmp, "drive"), "USE_CLEARTEXT_LOG": cleartext_switch()}

    def run_p11(self, code, *args, env=None, cwd=None, expect_ok=True, argv0=None):
        """Runs the module (PRELUDE first); returns (status, stdout, stderr)."""
        full_env = dict(self.env)
        full_env.update(env or {})
        self.write("m.kvx", module_bytes(PRELUDE + code))
        rc, out, err = self.run_kvx(os.path.join(self.tmp, "m.kvx"), *args, env=full_env, cwd=cwd, argv0=argv0)
        if expect_ok:
            self.assertEqual((rc, err.decode(errors="replace")), (0, ""), out)
        return rc, out, err

    def assertPasses(self, code, **kw):
        _, out, _ = self.run_p11(code + "\ndone()\n", **kw)
        self.assertTrue(out.endswith(b"PASS\n"), out)
        return out

    def records(self):
        """The log records written so far, each without its prefix."""
        return log_records(os.path.join(self.tmp, "nvlog"))

    def assertRecordsInOrder(self, expected, records=None):
        """Each expected record appears, in this order, among the records."""
        records = self.records() if records is None else records
        at = 0
        for line in expected:
            try:
                at = records.index(line, at) + 1
            except ValueError:
                self.fail("record %r missing after position %d:\n%s" % (line, at, "\n".join(records[at:at + 40])))

    def openssl(self, *args, input=None):
        return subprocess.run(["openssl", *args], input=input, capture_output=True, check=True).stdout
