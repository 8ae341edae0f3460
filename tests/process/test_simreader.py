"""The simulated reader library as PC/SC programs meet it: its entry points called through
ctypes, the description read from KVX_SIMREADER_CARD, the handshake checked with Cryptodome,
and pyscard running on it as its libpcsclite.so.1."""
import json
import os
import shutil
import subprocess
import sys
import textwrap
import unittest

from Cryptodome.Cipher import DES

import kvxtest
import pcsc_answers

SIMREADER = os.environ.get("KVX_SIMREADER", "")
BUILD_DIR = kvxtest.BUILD_DIR
SANITIZED = os.environ.get("KVX_SANITIZED", "0") in ("1", "ON", "TRUE", "true")

# Shared by the child programs: the library through ctypes with pcsc-lite's 64-bit types.
PRELUDE = textwrap.dedent("""
    import ctypes, json, os, sys
    lib = ctypes.CDLL(os.environ["KVX_SIMREADER"])
    u = ctypes.c_ulong
    for name in ("SCardEstablishContext", "SCardReleaseContext", "SCardListReaders", "SCardConnect",
                 "SCardReconnect", "SCardDisconnect", "SCardStatus", "SCardTransmit"):
        getattr(lib, name).restype = ctypes.c_long
    class Pci(ctypes.Structure):
        _fields_ = [("protocol", u), ("length", u)]
    def check(result):
        return result & 0xFFFFFFFF
    def establish():
        ctx = ctypes.c_long()
        rv = check(lib.SCardEstablishContext(u(0), None, None, ctypes.byref(ctx)))
        return rv, ctx.value
    def readers(ctx):
        n = u(0)
        rv = check(lib.SCardListReaders(ctypes.c_long(ctx), None, None, ctypes.byref(n)))
        if rv: return rv, []
        buf = ctypes.create_string_buffer(n.value)
        rv = check(lib.SCardListReaders(ctypes.c_long(ctx), None, buf, ctypes.byref(n)))
        return rv, [x.decode() for x in buf.raw[:n.value].split(b"\\0") if x]
    def connect(ctx, name, protocols=3):
        card, proto = ctypes.c_long(), u()
        rv = check(lib.SCardConnect(ctypes.c_long(ctx), name.encode(), u(2), u(protocols),
                                    ctypes.byref(card), ctypes.byref(proto)))
        return rv, card.value, proto.value
    def transmit(card, proto, apdu, size=1024):
        pci = Pci.in_dll(lib, "g_rgSCardT1Pci" if proto == 2 else "g_rgSCardT0Pci")
        out, n = ctypes.create_string_buffer(size), u(size)
        data = bytes.fromhex(apdu)
        rv = check(lib.SCardTransmit(ctypes.c_long(card), ctypes.byref(pci), data, u(len(data)), None,
                                     out, ctypes.byref(n)))
        return "%08X" % rv if rv else out.raw[:n.value].hex().upper()
""")


def sanitizer_env():
    """An ASan-built library can only be loaded into Python with the runtime preloaded."""
    if not SANITIZED:
        return {}
    runtime = subprocess.run(["c++", "-print-file-name=libasan.so"], capture_output=True,
                             text=True).stdout.strip()
    return {"LD_PRELOAD": runtime, "ASAN_OPTIONS": "detect_leaks=0"}


@unittest.skipUnless(SIMREADER, "KVX_SIMREADER is not set")
class SimReaderLibrary(kvxtest.KvxTestCase):
    def card_file(self, text, name="t.card"):
        return self.write(name, textwrap.dedent(text))

    def run_child(self, code, card=None, env=None, prelude=PRELUDE):
        """Runs code in a fresh Python (the description is read once per process); its last
        stdout line is JSON."""
        full_env = dict(os.environ, KVX_SIMREADER=SIMREADER, **sanitizer_env())
        full_env.pop("KVX_SIMREADER_CARD", None)
        if card is not None:
            full_env["KVX_SIMREADER_CARD"] = card
        full_env.update(env or {})
        proc = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], env=full_env,
                              capture_output=True, text=True, timeout=60, cwd=self.tmp)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return json.loads(proc.stdout.strip().splitlines()[-1]), proc.stderr

    def test_exports_the_pcsc_lite_names_and_nothing_else(self):
        out = subprocess.run(["nm", "-D", "--defined-only", SIMREADER], capture_output=True,
                             text=True, check=True).stdout
        names = sorted(line.split()[-1] for line in out.splitlines() if line.strip())
        self.assertEqual(names, sorted([
            "SCardBeginTransaction", "SCardCancel", "SCardConnect", "SCardControl", "SCardDisconnect",
            "SCardEndTransaction", "SCardEstablishContext", "SCardFreeMemory", "SCardGetAttrib",
            "SCardGetStatusChange", "SCardIsValidContext", "SCardListReaderGroups", "SCardListReaders",
            "SCardReconnect", "SCardReleaseContext", "SCardSetAttrib", "SCardStatus", "SCardTransmit",
            "g_rgSCardRawPci", "g_rgSCardT0Pci", "g_rgSCardT1Pci", "kvx_simreader_load_description",
            "pcsc_stringify_error"]))

    def test_default_card_without_a_file(self):
        result, err = self.run_child("""
            rv, ctx = establish()
            rv2, names = readers(ctx)
            rv3, card, proto = connect(ctx, names[0])
            select = transmit(card, proto, "00A4040008A00000004B565801")
            challenges = [transmit(card, proto, "0084000008") for _ in range(2)]
            empty = connect(ctx, names[1])[0]
            pci = [(Pci.in_dll(lib, n).protocol, Pci.in_dll(lib, n).length)
                   for n in ("g_rgSCardT0Pci", "g_rgSCardT1Pci", "g_rgSCardRawPci")]
            print(json.dumps([rv, rv2, names, rv3, proto, select, challenges, empty, pci]))
        """, card="")
        rv, rv2, names, rv3, proto, select, challenges, empty, pci = result
        self.assertEqual(err, "")
        self.assertEqual([rv, rv2, rv3], [0, 0, 0])
        self.assertEqual(names, ["Simulated Reader 0", "Simulated Reader 1"])
        self.assertEqual(proto, 2)
        self.assertEqual(select, "6F0A8408A00000004B5658019000")
        self.assertTrue(all(len(c) == 20 and c.endswith("9000") for c in challenges))
        self.assertNotEqual(challenges[0], challenges[1])
        self.assertEqual(empty, 0x8010000C)
        self.assertEqual(pci, [[1, 16], [2, 16], [4, 16]])

    def test_described_card_and_faults(self):
        path = self.card_file("""
            fault SCardTransmit 2 reset
            reader Desk Reader
            atr 3B 00
            protocols T0
            apdu 80CA* => 0102 9000
        """)
        result, _ = self.run_child("""
            rv, ctx = establish()
            names = readers(ctx)[1]
            rv1, card, proto = connect(ctx, names[0])
            out = [transmit(card, proto, "80CA0000"), transmit(card, proto, "80CA0000")]
            p = u()
            out.append("%08X" % check(lib.SCardReconnect(ctypes.c_long(card), u(2), u(1), u(0), ctypes.byref(p))))
            out.append(transmit(card, proto, "80CA0000"))
            out.append(transmit(card, proto, "80CA0000", size=3))
            print(json.dumps([names, proto, out]))
        """, card=path)
        names, proto, out = result
        self.assertEqual(names, ["Desk Reader"])
        self.assertEqual(proto, 1)
        self.assertEqual(out, ["01029000", "80100068", "00000000", "01029000", "80100008"])

    def test_malformed_or_missing_description_is_refused(self):
        bad = self.card_file("reader R\natr 3B00\nbogus line\n")
        missing = os.path.join(self.tmp, "nothing.card")
        code = """
            rv, ctx = establish()
            exchange = ctypes.create_string_buffer(b"12345678", 8)
            hs = check(lib.SCardEstablishContext(u(2), ctypes.c_void_p(0x80000001), exchange,
                                                 ctypes.byref(ctypes.c_long())))
            print(json.dumps(["%08X" % rv, "%08X" % hs, exchange.raw.decode()]))
        """
        for path, message in ((bad, bad + ":3: unknown statement 'bogus'"),
                              (missing, missing + ": cannot read: No such file or directory")):
            result, err = self.run_child(code, card=path)
            self.assertEqual(result, ["80100001", "80100001", "12345678"])
            self.assertEqual(err, "kvx_simreader: " + message + "\n")

    def test_description_replaced_in_memory(self):
        result, err = self.run_child("""
            load = lib.kvx_simreader_load_description
            load.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p]
            rv, ctx = establish()
            card = connect(ctx, "Simulated Reader 0")[1]
            text = b"reader Loaded\\napdu * => 6A80\\n"
            ok = load(text, len(text), b"mem")
            gone = "%08X" % check(lib.SCardDisconnect(ctypes.c_long(card), u(0)))
            rv2, ctx2 = establish()
            names = readers(ctx2)[1]
            answer = transmit(connect(ctx2, "Loaded")[1], 2, "00A4040000")
            bad = load(b"reader X\\nnonsense\\n", 18, b"mem")
            after = "%08X" % establish()[0]
            print(json.dumps([ok, gone, names, answer, bad, after]))
        """, card="")
        self.assertEqual(result, [0, "80100003", ["Loaded"], "6A80", -1, "80100001"])
        self.assertEqual(err, "kvx_simreader: mem:2: unknown statement 'nonsense'\n")

    def test_handshake_answer_is_the_retail_mac_under_the_build_key(self):
        key = kvxtest.build_key("KVX_PCSC_HANDSHAKE_KEY")
        result, _ = self.run_child("""
            challenge = os.urandom(8)
            exchange = ctypes.create_string_buffer(challenge, 8)
            ctx = ctypes.c_long()
            rv = check(lib.SCardEstablishContext(u(2), ctypes.c_void_p(0x80000001), exchange, ctypes.byref(ctx)))
            plain = check(lib.SCardEstablishContext(u(2), None, None, ctypes.byref(ctypes.c_long())))
            print(json.dumps([rv, challenge.hex(), exchange.raw.hex(), ctx.value != 0, plain]))
        """, card="")
        rv, challenge, answer, has_context, plain = result
        self.assertEqual([rv, plain], [0, 0])
        self.assertTrue(has_context)
        # ISO 9797-1 MAC algorithm 3 of one block: DES under K1, then decrypt K2, encrypt K3.
        block = bytes.fromhex(challenge)
        block = DES.new(key[:8], DES.MODE_ECB).encrypt(block)
        block = DES.new(key[8:16], DES.MODE_ECB).decrypt(block)
        block = DES.new(key[16:], DES.MODE_ECB).encrypt(block)
        self.assertEqual(answer, block.hex())

    def test_kvx_talks_secure_messaging_with_the_described_card(self):
        """kvx-sim selects the library through its sim/kvx.conf; the script protects its commands with
        sm.sm_encode and unwraps the card's answers with sm.sm_decode."""
        enc = "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123"
        mac = "89ABCDEF0123456723456789ABCDEF01FEDCBA9876543210"
        card = self.card_file(f"""
            reader SM Reader
            pin 31323334 retries 3
            sm {enc} {mac}
            locked 00B0* => CAFE 9000
        """)
        module = self.module(f"""
            dofile(os.getenv("KVX_TESTLIB"))
            local enc, mac = unhex("{enc}"), unhex("{mac}")
            local ctx = assert(pcsc.establishcontext())
            local h = assert(ctx:connect("SM Reader"))
            local nonce = assert(h:transmit(unhex("0084000008"))):sub(1, 8)
            local function count_up(n)
              local b = {{n:byte(1, 8)}}
              for i = 8, 1, -1 do b[i] = (b[i] + 1) % 256; if b[i] ~= 0 then break end end
              return string.char(unpack(b))
            end
            local function send(apdu, key)
              local r = assert(h:transmit(sm.sm_encode(unhex(apdu), nonce, enc, key or mac)))
              local data, decoded, mac_ok = sm.sm_decode(r, unhex(apdu), nonce, enc, mac)
              nonce = count_up(nonce)
              print(hex(r:sub(-2)), hex(data), decoded, mac_ok)
            end
            send("00B0000000")
            send("002000810431323334")
            send("00B0000000")
            send("00B0000000", enc)
        """)
        kvx = os.path.join(BUILD_DIR, "kvx-sim")
        proc = subprocess.run([kvx, module], env=dict(os.environ, KVX_SIMREADER_CARD=card),
                              capture_output=True, text=True, timeout=60, cwd=self.tmp)
        self.assertEqual(proc.stderr, "")
        self.assertEqual(proc.stdout.splitlines(), [
            "6982\t\ttrue\ttrue", "9000\t\ttrue\ttrue", "9000\tCAFE\ttrue\ttrue",
            "6988\t6988\tfalse\tfalse"])

    def test_pyscard_runs_on_it_as_libpcsclite(self):
        folder = os.path.join(self.tmp, "lib")
        os.mkdir(folder)
        os.symlink(SIMREADER, os.path.join(folder, "libpcsclite.so.1"))
        path = self.card_file("""
            reader Pyscard Reader
            pin 31323334 retries 3
            locked 00B0* => 4F4B 9000
        """)
        result, _ = self.run_child("""
            from smartcard.scard import *
            hr, ctx = SCardEstablishContext(SCARD_SCOPE_USER)
            hr2, names = SCardListReaders(ctx, [])
            hr3, card, proto = SCardConnect(ctx, names[0], SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1)
            out = [SCardTransmit(card, proto, [0, 0xB0, 0, 0, 0])[1],
                   SCardTransmit(card, proto, [0, 0x20, 0, 0x81, 4, 0x31, 0x32, 0x33, 0x35])[1],
                   SCardTransmit(card, proto, [0, 0x20, 0, 0x81, 4, 0x31, 0x32, 0x33, 0x34])[1],
                   SCardTransmit(card, proto, [0, 0xB0, 0, 0, 0])[1]]
            st = SCardStatus(card)
            hr4, states = SCardGetStatusChange(ctx, 0, [(names[0], SCARD_STATE_UNAWARE)])
            print(json.dumps([hr, hr2, names, hr3, proto, out, st[1:4], states[0][1] & 0xFFFF,
                              SCardDisconnect(card, SCARD_RESET_CARD), SCardReleaseContext(ctx)]))
        """, card=path, env={"LD_LIBRARY_PATH": folder}, prelude="import json\n")
        hr, hr2, names, hr3, proto, out, status, event, hr5, hr6 = result
        self.assertEqual([hr, hr2, hr3, hr5, hr6], [0, 0, 0, 0, 0])
        self.assertEqual(names, ["Pyscard Reader"])
        self.assertEqual(proto, 2)
        self.assertEqual(out, [[0x69, 0x82], [0x63, 0xC2], [0x90, 0x00], [0x4F, 0x4B, 0x90, 0x00]])
        self.assertEqual(status, ["Pyscard Reader", 0x10034, 2])  # one card event, as pcscd counts it
        self.assertEqual(event, 0x20 | 0x100 | 0x2)  # present, in use, changed


    def test_answers_as_pcscd_does(self):
        """Each answer where the simulated reader once departed from pcscd: test_pcsc_stack checks
        that pcscd gives them too."""
        path = self.card_file("""
            reader Card Reader
            protocols T0 T1
            reader Empty Reader
            card absent
        """)
        env = dict(os.environ, KVX_SIMREADER_CARD=path, **sanitizer_env())
        proc = subprocess.run([sys.executable, pcsc_answers.__file__, SIMREADER, "Card Reader", "Empty Reader"],
                              env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(json.loads(proc.stdout), pcsc_answers.EXPECTED)

    def test_reader_list_changes_only_when_a_reader_goes(self):
        path = self.card_file("""
            reader Going Reader
            fault SCardTransmit 1 removed
        """)
        result, _ = self.run_child("""
            import threading
            class State(ctypes.Structure):
                _fields_ = [("reader", ctypes.c_char_p), ("user", ctypes.c_void_p), ("current", u),
                            ("event", u), ("atr_length", u), ("atr", ctypes.c_ubyte * 33)]
            lib.SCardGetStatusChange.restype = ctypes.c_long
            def pnp(ctx, current, timeout):
                state = State((chr(92) * 2 + "?PnP?" + chr(92) + "Notification").encode(), None, current)
                rv = check(lib.SCardGetStatusChange(ctypes.c_long(ctx), u(timeout), ctypes.byref(state), u(1)))
                return [rv, state.event]
            rv, ctx = establish()
            found = [pnp(ctx, 0, 0)]
            rv, card, proto = connect(ctx, "Going Reader")
            waited = {}
            waiter = threading.Thread(target=lambda: waited.setdefault("pnp", pnp(ctx, 0, 10000)))
            waiter.start()
            import time; time.sleep(0.3)
            found.append(transmit(card, proto, "00A4040000"))
            waiter.join(20)
            found.append(waited["pnp"])
            found.append(pnp(ctx, waited["pnp"][1], 0))
            print(json.dumps(found))
        """, card=path)
        timeout = 0x8010000A
        # A first look waits, the reader's going ends the wait, and the next look waits again.
        self.assertEqual(result, [[timeout, 0], "80100017", [0, 0x10002], [timeout, 0]])

    @unittest.skipUnless(shutil.which("pcsc_scan"), "pcsc_scan (pcsc-tools) is not installed")
    def test_pcsc_scan_lists_the_readers_and_waits(self):
        folder = os.path.join(self.tmp, "lib")
        os.mkdir(folder)
        os.symlink(SIMREADER, os.path.join(folder, "libpcsclite.so.1"))
        env = dict(os.environ, LD_LIBRARY_PATH=folder, **sanitizer_env())
        env.pop("KVX_SIMREADER_CARD", None)
        proc = subprocess.run(["pcsc_scan", "-n", "-t", "2"], env=env, capture_output=True, timeout=60)
        out = proc.stdout.decode("latin-1")
        self.assertIn("Simulated Reader 0", out)
        self.assertIn("Simulated Reader 1", out)
        # It shows each reader's state once and waits; a reader list that never settles made it
        # print millions of lines.
        self.assertLess(len(out.splitlines()), 60, out[:2000])


if __name__ == "__main__":
    unittest.main()
