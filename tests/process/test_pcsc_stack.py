"""The pcsc library against the real stack: pcscd with the virtual reader of vsmartcard-vpcd
and the virtual card of vicc, started by the ctest fixture (pcsc_stack.py). Includes a card
reset by another application, the card pulled and put back, and the daemon restarted while a
script runs."""
import json
import os
import subprocess
import sys
import unittest

import pcsc_answers
from pcsc_stack import CARD_READER, EMPTY_READER, SYSTEM_PYTHON, Stack, not_run, unavailable_reason
from kvxtest import cleartext_switch, module_bytes
from pcsc_support import E_INVALID_HANDLE, E_NO_SMARTCARD, PcscTestCase

STATE = os.environ.get("KVX_PCSC_STATE", "")
REASON = unavailable_reason(STATE)
if REASON and __name__ != "__main__":
    # ctest counts exit status 77 as skipped; the reason goes to the test's output.
    sys.exit(not_run(REASON))

PRELUDE = """
dofile(os.getenv("KVX_TESTLIB"))
CARD_READER, EMPTY_READER = %r, %r
function step(name) print(name) io.stdout:flush() io.read("*l") end
function sw(r) return r and hex(string.sub(r, -2)) end
""" % (CARD_READER, EMPTY_READER)

# The virtual card's file system starts with an empty MF: make a 16-byte EF 1001 in it.
MAKE_FILE = """
local function ok(h, apdu, expected)
  local r, code = h:transmit(unhex(apdu))
  eq(sw(r), expected or "9000", apdu .. " (" .. tostring(code) .. ")")
  return r
end
function make_file(h)
  ok(h, "00A4000C023F00")
  ok(h, "00E000000D620B8201018302100180020010")
  ok(h, "00A4020C021001")
  ok(h, "00D600000548656C6C6F00", "6282")
end
check_sw = ok
"""


def reset_from_another_application():
    code = ("from smartcard.scard import *\n"
            "r, c = SCardEstablishContext(SCARD_SCOPE_USER)\n"
            "r, h, p = SCardConnect(c, %r, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)\n"
            "assert r == 0, r\n"
            "assert SCardDisconnect(h, SCARD_RESET_CARD) == 0\n" % CARD_READER)
    subprocess.run([SYSTEM_PYTHON, "-c", code], check=True, timeout=30)


class RealStack(PcscTestCase):
    def setUp(self):
        super().setUp()
        self.stack = Stack(STATE)

    def run_steps(self, code, actions):
        """Runs the module; at each line it prints, calls the next action, then lets it go on."""
        env = {k: v for k, v in os.environ.items() if k not in ("TEMP", "LOCALAPPDATA", "SystemDrive")}
        env.update({"TEMP": self.tmp, "USE_CLEARTEXT_LOG": cleartext_switch()})
        path = self.write("m.kvx", module_bytes(PRELUDE + MAKE_FILE + code))
        proc = subprocess.Popen([self.kvx, path], cwd=self.tmp, env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            for action in actions:
                line = proc.stdout.readline().decode().strip()
                if not line:
                    self.fail("module ended early: " + proc.stderr.read().decode())
                action()
                proc.stdin.write(b"\n")
                proc.stdin.flush()
            out, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual(err.decode(), "")
        self.assertEqual(out.decode().split("\n")[-2:], ["PASS", ""])
        return self.records()

    def test_contexts_readers_connections_and_transmit(self):
        records = self.run_steps("""
            local ctx = pcsc.establishcontext()
            check(ctx, "establish")
            local readers = ctx:listreaders()
            eq(table.getn(readers), 2, "readers")
            eq(readers[1], CARD_READER) eq(readers[2], EMPTY_READER)

            local h = ctx:connect(CARD_READER)
            check(h, "connect with the defaults (shared, T=1)")
            check(h:get_context() == ctx, "get_context")
            local st = h:status()
            eq(st.reader, CARD_READER) eq(st.protocol, pcsc.PROTOCOL_T1)
            check(string.len(st.atr) > 0, "status ATR")
            eq(ctx:getatr(CARD_READER), st.atr, "getatr")
            local atr, code = ctx:getatr(EMPTY_READER)
            eq(atr, nil) eq(code, %d)
            local state = ctx:get_state(CARD_READER)
            check(math.mod(math.floor(state / pcsc.SCARD_STATE_PRESENT), 2) == 1, "present")

            make_file(h)
            eq(hex(check_sw(h, "00B0000005")), "48656C6C6F9000", "READ BINARY")
            eq(string.len(check_sw(h, "00B0000010")), 18)
            eq(sw(h:transmit(unhex("002000010431323334"))), "9000", "VERIFY")

            eq(h:begintransaction(), true) eq(h:endtransaction(), true)
            eq(h:begintransaction(), true) eq(h:endtransaction(pcsc.SCARD_LEAVE_CARD), true)
            eq(h:reconnect(), true)
            eq(h:disconnect(pcsc.SCARD_LEAVE_CARD), true)
            check(h:get_context() == nil, "no context after disconnect")
            local ok, dcode = h:disconnect()
            eq(ok, nil) eq(dcode, %d, "second disconnect")

            -- either protocol: the card's active protocol is the one stored
            local hx = ctx:connect(CARD_READER, pcsc.SHARE_SHARED, pcsc.PROTOCOL_Tx)
            eq(sw(hx:transmit(unhex("00A4000C023F00"))), "9000")
            for _, disposition in ipairs({pcsc.SCARD_RESET_CARD, pcsc.SCARD_UNPOWER_CARD}) do
              local hd = ctx:connect(CARD_READER)
              eq(hd:disconnect(disposition), true, "disposition " .. disposition)
            end
            eq(hx:disconnect(), true)
            eq(ctx:release(), true) eq(ctx:release(), true)
            local nothing, rcode = ctx:listreaders()
            eq(nothing, nil) check(rcode < 0, "released context")
            done()
        """ % (E_NO_SMARTCARD, E_INVALID_HANDLE), [])
        context = next(r for r in records if r.startswith("\t- *phContext==")).split("==")[1]
        self.assertInOrder([
            "SCardEstablishContext(0x0, NULL, NULL, phContext)==0x0",
            next(r for r in records if r.startswith("SCardListReaders(")),
            '\t- mszReaders=="Virtual PCD 00 00\\x00Virtual PCD 00 01\\x00\\x00"',
            "\t- *pdwActiveProtocol==0x2",
            "\t- cchReaderLen==18",
            "\t- dwProtocol==0x2",
            '\t- pbRecvBuffer=="\\x48\\x65\\x6c\\x6c\\x6f\\x90\\x00"',
            "\t- pcbRecvLength==7",
            "SCardConnect(%s, \"Virtual PCD 00 00\", 0x2, 0x3, phCard, pdwActiveProtocol)==0x0" % context,
            "SCardReleaseContext(%s)==0x0" % context,
        ], records)
        # The PIN never reaches the log.
        self.assertTrue(any('"\\x00\\x20\\x00\\x01\\x04********"' in r for r in records))
        self.assertFalse(any("1234" in r or "\\x31\\x32" in r for r in records))
        self.assertEqual(sum(r.startswith("SCardReleaseContext(") for r in records), 1)

    def test_answers_the_simulated_reader_gives_as_well(self):
        """pcscd's answers where the simulated reader once departed from them (test_simreader
        holds the simulated reader to the same)."""
        proc = subprocess.run([SYSTEM_PYTHON, os.path.join(os.path.dirname(__file__), "pcsc_answers.py"),
                               "/usr/lib/x86_64-linux-gnu/libpcsclite.so.1", CARD_READER, EMPTY_READER],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        counts, found = pcsc_answers.card_events(json.loads(proc.stdout))
        _, expected = pcsc_answers.card_events(pcsc_answers.EXPECTED)
        self.assertEqual(found, expected)
        self.assertGreaterEqual(counts[0], 1)
        self.assertEqual(len(set(counts)), 1, counts)

    def test_exchange_and_an_extended_answer(self):
        # The virtual card's EF 2002 of 36,864 bytes, written in UPDATE BINARY commands of at most
        # 4 KB (offsets reach only 7FFF; vicc sometimes gets a command of 32 KB cut short and
        # answers 6A80), then read back whole in one extended answer.
        records = self.run_steps("""
            local ctx = pcsc.establishcontext()
            local h = ctx:connect(CARD_READER)
            local data, status = h:exchange(unhex("00A4000C023F00"))
            eq(data, "") eq(status, 0x9000)
            check_sw(h, "00E000000D620B820101830220028002" .. "9000")
            check_sw(h, "00A4020C022002")
            local content = {}
            for i = 0, 36863 do content[i + 1] = string.char(math.mod(i * 7 + math.floor(i / 256), 256)) end
            content = table.concat(content)
            local function update(offset, last)
              local part = string.sub(content, offset + 1, last)
              return unhex(string.format("00D6%04X00%04X", offset, string.len(part))) .. part .. "\\0\\0"
            end
            for offset = 0, 28672, 4096 do
              eq(sw(h:transmit(update(offset, math.min(offset + 4096, 32767)))), "6282")
            end
            eq(sw(h:transmit(update(32767, 36864))), "6282")
            data, status = h:exchange(unhex("00B00000000000"))
            eq(status, 0x6282, "end of file before Le")
            check(data == content, "the whole file")
            local r = h:transmit(unhex("00B00000000000"))
            eq(string.len(r), 36866)
            eq(h:disconnect(), true)
            done()
        """, [])
        self.assertIn("\t- pcbRecvLength==36866", records)

    def test_card_reset_by_another_application_recovers_with_one_reconnect(self):
        records = self.run_steps("""
            local ctx = pcsc.establishcontext()
            local h = ctx:connect(CARD_READER)
            eq(sw(h:transmit(unhex("00A4000C023F00"))), "9000")
            step("reset")
            eq(sw(h:transmit(unhex("00A4000C023F00"))), "9000", "after the reset")
            done()
        """, [reset_from_another_application])
        transmits = [r for r in records if r.startswith(("SCardTransmit(0x", "SCardReconnect("))
                     and not r.endswith("...")]
        self.assertEqual([r.split("==")[1] for r in transmits], ["0x0", "0x80100068", "0x0", "0x0"])
        self.assertRegex(transmits[2], r"^SCardReconnect\(0x[0-9a-f]+, ShareMode=2, Protocol=2\)==0x0$")

    def test_card_pulled_and_put_back(self):
        records = self.run_steps("""
            local ctx = pcsc.establishcontext()
            local h = ctx:connect(CARD_READER)
            eq(sw(h:transmit(unhex("00A4000C023F00"))), "9000")
            step("pull")
            local r, code = h:transmit(unhex("00A4000C023F00"))
            eq(r, nil) check(code < 0, "transmit without the card")
            local st, scode = h:status()
            eq(st, nil) check(scode < 0, "status without the card")
            local atr, acode = ctx:getatr(CARD_READER)
            eq(atr, nil) eq(acode, %d)
            local state = ctx:get_state(CARD_READER)
            check(math.mod(math.floor(state / pcsc.SCARD_STATE_PRESENT), 2) == 0, "absent")
            step("insert")
            local h2 = ctx:connect(CARD_READER)
            check(h2, "connect again")
            eq(sw(h2:transmit(unhex("00A4000C023F00"))), "9000", "new card")
            eq(h2:disconnect(), true)
            done()
        """ % E_NO_SMARTCARD, [self.stack.remove_card, self.stack.insert_card])
        self.assertIn("SCardConnect", "\n".join(records))

    def test_daemon_stopped_and_restarted(self):
        self.run_steps("""
            local ctx = pcsc.establishcontext()
            local h = ctx:connect(CARD_READER)
            eq(sw(h:transmit(unhex("00A4000C023F00"))), "9000")
            step("restart")
            local r, code = h:transmit(unhex("00A4000C023F00"))
            eq(r, nil) check(code ~= 0, "old handle")
            local names, lcode = ctx:listreaders()
            eq(names, nil) check(lcode ~= 0, "old context")
            local ctx2 = pcsc.establishcontext()
            check(ctx2, "a new context")
            local h2 = ctx2:connect(CARD_READER)
            eq(sw(h2:transmit(unhex("00A4000C023F00"))), "9000", "after the restart")
            done()
        """, [self.stack.restart_daemon])


if __name__ == "__main__":
    if REASON:
        sys.exit(not_run(REASON))
    unittest.main()
