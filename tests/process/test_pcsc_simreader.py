"""The pcsc library on kvx's simulated reader (selected by `altscard=` in kvx.conf): the
recovery rules of transmit, status and begintransaction under injected faults, getatr polling,
the handle flags, the optional mutex, swap, the object lifecycle, PIN masking, and the
handshake refusals the simulated library can be told to make."""
import os
import re
import subprocess
import time
import unittest

from kvxtest import BUILD_DIR, SOURCE_DIR, cleartext_switch
from pcsc_support import (E_INSUFFICIENT_BUFFER, E_INVALID_HANDLE, E_NO_SMARTCARD, SIMREADER,
                          PcscTestCase)

with open(os.path.join(SOURCE_DIR, "simreader", "default.card")) as f:
    DEFAULT_CARD = f.read()

E_RESET = -2146434968
E_UNPOWERED = -2146434969
E_PROTO_MISMATCH = -2146435057
E_READER_UNAVAILABLE = -2146435049
E_INVALID_PARAMETER = -2146435068
IO_DEVICE = 1117
FCI = "6F0A8408A00000004B5658019000"

PRELUDE = """
dofile(os.getenv("KVX_TESTLIB"))
SELECT = unhex("00A4040008A00000004B565801")
FCI = "6F0A8408A00000004B5658019000"
function open(reader)
  local ctx = assert(pcsc.establishcontext())
  local h, code = ctx:connect(reader or "Simulated Reader 0")
  check(h, "connect: " .. tostring(code))
  return ctx, h
end
function show(r, code) if r then return hex(r) end return "nil " .. tostring(code) end
"""

CALL = re.compile(r"^(SCard\w+)\(0x[0-9a-f]+(.*)$")


def calls(records, start="SCardTransmit("):
    """The PC/SC calls with their results, from the first one named start on, with the first
    argument (a handle) written H."""
    lines = [CALL.sub(r"\1(H\2", r) for r in records if CALL.match(r) and not r.endswith("...")]
    first = next((i for i, r in enumerate(lines) if r.startswith(start)), len(lines))
    return lines[first:]


T = "SCardTransmit(H)=="
RESET_RECONNECT = "SCardReconnect(H, ShareMode=2, Protocol=2)=="
STATUS = "SCardStatus(H, szReader, &cchReaderLen, &dwState, &dwProtocol, pbAtr, &cbAtrLen)=="
FULL_CONNECT = 'SCardConnect(H, "Simulated Reader 0", 0x2, 0x2, phCard, 0x2)=='


class SimulatedReader(PcscTestCase):
    def setUp(self):
        super().setUp()
        self.beside_kvx(SIMREADER, "kvx_simreader.so")
        self.configure("altscard=kvx_simreader.so\n")

    def run_card(self, code, card=DEFAULT_CARD, extra=""):
        """Runs the module on a card description; it must end with done()."""
        path = self.write("card.txt", card + "\n" + extra + "\n")
        out, records = self.run_module(PRELUDE + code, env={"KVX_SIMREADER_CARD": path})
        self.assertTrue(out.endswith("PASS\n"), out)
        return out[:-len("PASS\n")], records

    def test_transmit_recovery(self):
        full = [STATUS + "0x0", FULL_CONNECT + "0x0"]
        cases = [
            ("reset: one reconnect", "fault SCardTransmit 1 reset", "",
             [T + "0x80100068", RESET_RECONNECT + "0x0", T + "0x0"], "FCI"),
            ("unpowered", "fault SCardTransmit 1 unpowered", "",
             [T + "0x80100067", RESET_RECONNECT + "0x0", T + "0x0"], "FCI"),
            ("no card", "fault SCardTransmit 1 nocard", "",
             [T + "0x8010000c", RESET_RECONNECT + "0x0", T + "0x0"], "FCI"),
            ("protocol mismatch", "fault SCardTransmit 1 protocol", "",
             [T + "0x8010000f", RESET_RECONNECT + "0x0", T + "0x0"], "FCI"),
            ("ERROR_IO_DEVICE", "fault SCardTransmit 1 io", "",
             [T + "0x45d", RESET_RECONNECT + "0x0", T + "0x0"], "FCI"),
            ("full reconnections after the reconnect", "fault SCardTransmit 1-3 io", "",
             [T + "0x45d", RESET_RECONNECT + "0x0", T + "0x45d"] + full + [T + "0x45d"] + full + [T + "0x0"], "FCI"),
            ("gives up after the fifth recovery", "fault SCardTransmit 1- nocard", "",
             [T + "0x8010000c", RESET_RECONNECT + "0x0"] + ([T + "0x8010000c"] + full) * 4 + [T + "0x8010000c"],
             "nil %d" % E_NO_SMARTCARD),
            ("dontDisconnect: exactly one call", "fault SCardTransmit 1 reset", "h:disabledisconnect(true)",
             [T + "0x80100068"], "nil %d" % E_RESET),
            ("a code without recovery", "fault SCardTransmit 1 removed", "",
             [T + "0x80100017"], "nil %d" % E_READER_UNAVAILABLE),
            ("the reconnect fails", "fault SCardTransmit 1 reset\nfault SCardReconnect 1 io", "",
             [T + "0x80100068", RESET_RECONNECT + "0x45d"], "nil %d" % E_RESET),
            ("a response over the receive buffer", "fault SCardTransmit 1 oversize", "",
             [T + "0x80100008"], "nil %d" % E_INSUFFICIENT_BUFFER),
        ]
        for name, faults, setup, expected, result in cases:
            with self.subTest(name):
                out, records = self.run_card("""
                    local ctx, h = open()
                    %s
                    print(show(h:transmit(SELECT)))
                    done()
                """ % setup, extra=faults)
                self.assertEqual(out, (FCI if result == "FCI" else result) + "\n")
                # the transmit's calls, then nothing but the collection at the end
                self.assertEqual(calls(records)[:len(expected)], expected)
                self.assertTrue(calls(records)[len(expected)].startswith("SCardDisconnect("), calls(records))
                fulls = (len(expected) - 3) // 3 if "full" in name or "fifth" in name else 0
                self.assertEqual(records.count("pcsc_scardhandle_transmit: trying a ful disconnect/connect..."), fulls)
                self.assertEqual(records.count("detecting active protocol..."), fulls)

    def test_without_a_protocol_no_pci_is_sent(self):
        # A direct connection has no active protocol: transmit passes no PCI, the library
        # answers SCARD_E_INVALID_PARAMETER, and that too is retried to the end.
        out, records = self.run_card("""
            local ctx = pcsc.establishcontext()
            local h = ctx:connect("Simulated Reader 0", pcsc.SHARE_DIRECT, 0)
            print(show(h:transmit(SELECT)))
            done()
        """)
        self.assertEqual(out, "nil %d\n" % E_INVALID_PARAMETER)
        self.assertEqual(records.count("*** WARNING *** pcsc_scardhandle_transmit: not using transmit PCI structure"), 1)
        direct = 'SCardConnect(H, "Simulated Reader 0", 0x3, 0x0, phCard, 0x0)==0x0'
        self.assertEqual(calls(records)[:4], [T + "0x80100004", "SCardReconnect(H, ShareMode=3, Protocol=0)==0x0",
                                              T + "0x80100004", STATUS + "0x0"])
        self.assertEqual(calls(records).count(direct), 4)
        self.assertEqual(sum(line.startswith(T) for line in calls(records)), 6)
        self.assertIn("SCardTransmit(%s, 0x0, " % self.hcard(records), "\n".join(records))

    def test_failed_full_reconnection_leaves_the_old_handle(self):
        out, records = self.run_card("""
            local ctx, h = open()
            local before = tostring(h)
            print(show(h:transmit(SELECT)))
            eq(tostring(h), before, "the old hCard stays")
            print(show(h:status()))
            done()
        """, extra="fault SCardTransmit 1-2 io\nfault SCardConnect 2 nocard")
        self.assertEqual(out, "nil %d\nnil %d\n" % (IO_DEVICE, E_INVALID_HANDLE))
        self.assertEqual(calls(records)[:5], [T + "0x45d", RESET_RECONNECT + "0x0", T + "0x45d", STATUS + "0x0",
                                              FULL_CONNECT.replace("0x2)==", "0x0)==") + "0x8010000c"])

    def test_a_full_reconnection_without_its_context_raises_nothing(self):
        # The handle's context object is no context any more when the transmit starts: the
        # recovery stops before the full reconnection, which could disconnect the card but not
        # connect it again, and the connection serves the next command.
        out, records = self.run_card("""
            local ctx, h = open()
            debug.setmetatable(ctx, nil)
            print(show(h:transmit(SELECT)))
            print(show(h:transmit(SELECT)))
            done()
        """, extra="fault SCardTransmit 1-2 io")
        self.assertEqual(out, "nil %d\n%s\n" % (IO_DEVICE, FCI))
        self.assertEqual(calls(records)[:4], [T + "0x45d", RESET_RECONNECT + "0x0", T + "0x45d", T + "0x0"])
        self.assertInOrder(["pcsc_scardhandle_transmit: trying a ful disconnect/connect...",
                            "pcsc_scardhandle_transmit: no context to connect through"], records)

    def test_responses_up_to_the_receive_buffer(self):
        # The default card's EF 2 answers an extended READ BINARY with 65,536 bytes; one byte
        # more than that (the oversize fault) no card can send.
        out, records = self.run_card("""
            local ctx, h = open()
            local r = h:transmit(unhex("00B0820000" .. "0000"))
            eq(string.len(r), 65538)
            eq(r, string.rep("\\0", 16384) .. string.rep("\\17", 16384) .. string.rep("\\34", 16384) ..
                  string.rep("\\51", 16384) .. "\\144\\0")
            print(show(h:transmit(SELECT)))
            done()
        """, extra="fault SCardTransmit 2 oversize")
        self.assertEqual(out, "nil %d\n" % E_INSUFFICIENT_BUFFER)
        self.assertIn("\t- pcbRecvLength==65538", records)
        sizes = [r.rsplit(", ", 1)[1] for r in records if r.startswith("SCardTransmit(") and r.endswith("...")]
        self.assertEqual(sizes, ["65538)...", "65538)..."])

    def test_status_and_begintransaction_recovery(self):
        cases = [
            ("status after a reset", "fault SCardStatus 1 reset", "print(h:status().protocol)",
             [STATUS + "0x80100068", "SCardReconnect(H)==0x0", STATUS + "0x0"], "2"),
            ("status after power loss", "fault SCardStatus 1 unpowered", "print(h:status().protocol)",
             [STATUS + "0x80100067", "SCardReconnect(H)==0x0", STATUS + "0x0"], "2"),
            ("status without recovery", "fault SCardStatus 1 reset", "print(show(h:status(true)))",
             [STATUS + "0x80100068"], "nil %d" % E_RESET),
            ("status, the reconnect fails", "fault SCardStatus 1 reset\nfault SCardReconnect 1 io",
             "print(show(h:status()))", [STATUS + "0x80100068", "SCardReconnect(H)==0x45d"], "nil %d" % IO_DEVICE),
            ("status: no card is not recovered", "fault SCardStatus 1 nocard", "print(show(h:status()))",
             [STATUS + "0x8010000c"], "nil %d" % E_NO_SMARTCARD),
            ("begin after a reset", "fault SCardBeginTransaction 1 reset", "print(h:begintransaction())",
             ["SCardBeginTransaction(H)==0x80100068", "SCardReconnect(H)==0x0", "SCardBeginTransaction(H - 2)==0x0"],
             "true"),
            ("begin without a card", "fault SCardBeginTransaction 1 nocard", "print(h:begintransaction())",
             ["SCardBeginTransaction(H)==0x8010000c", "SCardReconnect(H)==0x0", "SCardBeginTransaction(H - 2)==0x0"],
             "true"),
            ("begin, the reconnect fails", "fault SCardBeginTransaction 1 unpowered\nfault SCardReconnect 1 io",
             "print(show(h:begintransaction()))",
             ["SCardBeginTransaction(H)==0x80100067", "SCardReconnect(H)==0x45d"], "nil %d" % IO_DEVICE),
            ("begin: other codes are returned", "fault SCardBeginTransaction 1 io", "print(show(h:begintransaction()))",
             ["SCardBeginTransaction(H)==0x45d"], "nil %d" % IO_DEVICE),
        ]
        for name, faults, code, expected, result in cases:
            with self.subTest(name):
                out, records = self.run_card("local ctx, h = open()\n" + code + "\ndone()", extra=faults)
                self.assertEqual(out, result + "\n")
                start = "SCardStatus(" if "status" in name else "SCardBeginTransaction("
                self.assertEqual(calls(records, start)[:len(expected)], expected)

    def test_getatr_polls_a_card_that_is_powering_up(self):
        slow = "reader Slow\ncard after %d%s\natr 3B 00\n"
        cases = [
            # (name, card, accept empty, result, cycles logged)
            ("appears after 1.2 s", slow % (1200, ""), "false", "3B00", None),
            ("still powering after five cycles", slow % (60000, ""), "false", "", 5),
            ("empty ATR accepted", slow % (60000, ""), "true", "", 1),
            ("no card yet: at once", slow % (60000, " empty"), "false", "nil %d" % E_NO_SMARTCARD, 1),
        ]
        for name, card, accept, result, cycles in cases:
            with self.subTest(name):
                started = time.monotonic()
                out, records = self.run_card("""
                    local ctx = pcsc.establishcontext()
                    print(show(ctx:getatr("Slow", %s)))
                    done()
                """ % accept, card=card)
                elapsed = time.monotonic() - started
                self.assertEqual(out, result + "\n")
                polls = [r for r in records if r.startswith("pcsc_scardcontext_getatr(): SCardGetStatusChange=")]
                for i, line in enumerate(polls):
                    self.assertRegex(line, r"^pcsc_scardcontext_getatr\(\): SCardGetStatusChange=0x0 "
                                           r"dwEventState=0x[0-9a-f]+, cycle=%d, cbAtr=(0|2)$" % i)
                if cycles is None:
                    self.assertIn(len(polls), (3, 4))
                    self.assertTrue(polls[-1].endswith("cbAtr=2"))
                else:
                    self.assertEqual(len(polls), cycles)
                if cycles == 5:
                    self.assertGreaterEqual(elapsed, 2.5)  # five sleeps of 500 ms

    def test_status_change_failures_are_logged(self):
        out, records = self.run_card("""
            local ctx = pcsc.establishcontext()
            print(show(ctx:getatr("Simulated Reader 0")))
            print(show(ctx:get_state("Simulated Reader 0")))
            local state = ctx:get_state("Simulated Reader 0")
            check(math.mod(math.floor(state / pcsc.SCARD_STATE_PRESENT), 2) == 1, "present")
            done()
        """, extra="fault SCardGetStatusChange 1-2 io")
        self.assertEqual(out, "nil %d\nnil %d\n" % (IO_DEVICE, IO_DEVICE))
        self.assertInOrder(["pcsc_scardcontext_getatr(): SCardGetStatusChange=0x45d dwEventState=0x0, cycle=0, cbAtr=0",
                            "pcsc_scardcontext_getatr(): SCardGetStatusChange()==0x0x45d",
                            "pcsc_scardcontext_get_state(): SCardGetStatusChange()==0x0x45d"], records)

    def test_swap_trades_the_connections(self):
        second = "\nreader Second\natr 3B 01\napdu 00 A4 04 00 * => 6A 86\n"
        out, records = self.run_card("""
            local ctx, a = open()
            local b = ctx:connect("Second")
            a:disabletransactions(true)
            local a_text, b_text = tostring(a), tostring(b)
            a:swap(b)
            eq(tostring(a), b_text) eq(tostring(b), a_text)
            eq(hex(a:transmit(SELECT)), "6A86", "a talks to the card b had")
            eq(hex(b:transmit(SELECT)), FCI)
            eq(a:transactionsdisabled(), false) eq(b:transactionsdisabled(), true)
            check(a:get_context() == ctx and b:get_context() == ctx, "contexts")
            ctx.scardhandle_swap(a, b)
            eq(tostring(a), a_text)
            done()
        """, card=DEFAULT_CARD + second)
        swaps = [r for r in records if r.startswith("pcsc_scardhandle_swap")]
        self.assertEqual(len(swaps), 4)
        self.assertRegex(swaps[0], r"^pcsc_scardhandle_swap\(\): hCard1=0x[0-9a-f]+, dontUseTransactions=1, "
                                   r"dontDisconnect=0, context_ref=\d+$")
        self.assertRegex(swaps[1], r"^pcsc_scardhandle_swap\(\): hCard2=0x[0-9a-f]+, dontUseTransactions=0, "
                                   r"dontDisconnect=0, context_ref=\d+$")
        self.assertNotEqual(swaps[0].split(",")[0].split("=")[1], swaps[1].split(",")[0].split("=")[1])

    def test_flags_and_the_handle_mutex(self):
        out, records = self.run_card("""
            global_lock_id = 0
            local ctx, h = open()
            eq(h:begintransaction(), true) eq(h:begintransaction(), true)
            eq(h:endtransaction(), true)
            h:endtransaction(-1)   -- no range check: the library judges the disposition
            eq(h:endtransaction(), true, "an end without its begin")
            eq(h:disabletransactions(true), false) eq(h:disabletransactions(1), true)
            eq(h:transactionsdisabled(), true)
            eq(h:begintransaction(), true) eq(h:endtransaction(), true)
            eq(h:disabledisconnect("yes"), false) eq(h:disconnectdisabled(), true)
            eq(h:disconnect(), true)
            eq(hex(h:transmit(SELECT)), FCI, "still connected")
            local held = ctx:connect("Simulated Reader 0")
            eq(held:begintransaction(), true)
            held = nil
            collectgarbage("collect")   -- collected with its mutex held
            h = nil
            collectgarbage("collect")
            for _, value in ipairs({-1, "3", false}) do
              global_lock_id = value
              ctx:connect("Simulated Reader 0"):disconnect()
            end
            global_lock_id = -0.5
            ctx:connect("Simulated Reader 0"):disconnect()
            done()
        """)
        self.assertEqual(out, "")
        text = "\n".join(calls(records, "SCardConnect(") + [""])
        mutexes = [r for r in records if r.startswith("new_scardhandle(): hcard mutex initialized: 0x")]
        self.assertEqual(len(mutexes), 3)  # global_lock_id 0, again 0, then -0.5
        self.assertEqual(records.count("SCARDHANDLE(0x%s): Transactions \"disabled\"" % self.hcard(records)), 1)
        h = self.hcard(records)
        self.assertInOrder([
            "pcsc_scardhandle_begintransaction: locking hcard mutex: " + mutexes[0].split(": ")[-1],
            "SCardBeginTransaction(%s)==0x0" % h,
            "SCardEndTransaction(%s, dwDisposition=0)==0x0" % h,
            "pcsc_scardhandle_endtransaction: unlocking hcard mutex: " + mutexes[0].split(": ")[-1],
            "SCardEndTransaction(%s, dwDisposition=4294967295)==0x80100011" % h,
            "SCardEndTransaction(%s, dwDisposition=0)==0x0" % h,
            'SCARDHANDLE(0x%s): Transactions "disabled"' % h,
            'SCARDHANDLE(0x%s): Transactions are: "disabled"' % h,
            "SCardBeginTransaction(%s)==not using transactions" % h,
            "SCardEndTransaction(%s)==not using transactions" % h,
            'SCARDHANDLE(0x%s): Disconnect "disabled"' % h,
            'SCARDHANDLE(0x%s): Disconnect is: "disabled"' % h,
            "SCardDisconnect(%s, 0x1)==Disconnect disabled" % h,
            "SCardDisconnect(%s, 0x0)==Disconnect disabled" % h,
        ], records)
        self.assertIn("SCardDisconnect(H, 0x0)==0x0\n", text)  # the held handle, collected

    @staticmethod
    def hcard(records):
        return next(r for r in records if r.startswith("\t- *phCard==")).split("==")[1]

    def test_object_lifecycle(self):
        out, records = self.run_card("""
            local h = pcsc.establishcontext():connect("Simulated Reader 0")
            collectgarbage("collect")
            eq(hex(h:transmit(SELECT)), FCI, "the handle keeps its context")
            check(string.find(tostring(h), "^SCARDHANDLE%(0x%x%x%x%x%x%x%x%x,0x%x%x%x%x%x%x%x%x%)$"), tostring(h))
            local ctx = h:get_context()
            check(string.find(tostring(ctx), "^SCARDCONTEXT%(0x[0-9A-F]+%)$"), tostring(ctx))
            eq(h:reconnect(), true)
            eq(h:disconnect(), true)
            print(show(h:disconnect()))
            raises("bad SCARDCONTEXT", tostring, h)
            eq(h:get_context(), nil)
            print(show(ctx:connect("Simulated Reader 1")))
            local t0 = ctx:connect("T0 only", pcsc.SHARE_SHARED, pcsc.PROTOCOL_T0)
            print(show(ctx:connect("T0 only")))
            eq(t0:status().protocol, pcsc.PROTOCOL_T0)
            eq(hex(t0:transmit(SELECT)), "9000")
            eq(ctx:release(), true) eq(ctx:release(), true)
            print(show(t0:transmit(SELECT)))
            print(show(ctx:listreaders()))
            h, ctx, t0 = nil
            collectgarbage("collect")
            done()
        """, card=DEFAULT_CARD + "\nreader T0 only\natr 3B 00\nprotocols T0\napdu * => 90 00\n")
        self.assertEqual(out.split("\n")[:2], ["nil %d" % E_INVALID_HANDLE, "nil %d" % E_NO_SMARTCARD])
        self.assertEqual(out.split("\n")[2], "nil %d" % E_PROTO_MISMATCH)
        self.assertTrue(out.split("\n")[3].startswith("nil -"), out)
        self.assertTrue(out.split("\n")[4].startswith("nil -"), out)
        self.assertIn("SCardReconnect(H, ShareMode=2, Protocol=2)==0x0", calls(records, "SCardConnect("))
        self.assertEqual(sum(r.startswith("SCardReleaseContext(") for r in records), 1)
        # A T=0 connection sends the T=0 header.
        self.assertIn('SCardConnect(H, "T0 only", 0x2, 0x1, phCard, pdwActiveProtocol)==0x0',
                      calls(records, "SCardConnect("))

    def test_each_object_is_released_once_in_every_order(self):
        cases = [
            # (name, code, disconnect records, release records)
            ("context released, then its handle collected",
             "local ctx, h = open() eq(ctx:release(), true) h = nil collectgarbage('collect')", 1, 1),
            ("both finalisers called by hand, twice",
             "local ctx, h = open() local hgc, cgc = getmetatable(h).__gc, getmetatable(ctx).__gc "
             "hgc(h) hgc(h) cgc(ctx) cgc(ctx) collectgarbage('collect')", 1, 1),
            ("the context finalised by hand while its handle lives",
             "CTX, H = open() getmetatable(CTX).__gc(CTX)", 1, 1),
            # swapped, the older handle refers to the newer context, which the state's close
            # finalises before it
            ("state close: a handle older than its context",
             "A_CTX, A = open() B_CTX, B = open() A:swap(B)", 2, 2),
            ("disconnect disabled: the finaliser called by hand twice",
             "CTX, H = open() H:disabledisconnect(true) local gc = getmetatable(H).__gc gc(H) gc(H)", 1, 1),
        ]
        for name, code, disconnects, releases in cases:
            with self.subTest(name):
                _, records = self.run_card(code + "\ndone()")
                self.assertEqual(sum(r.startswith("SCardDisconnect(") for r in records), disconnects, records)
                self.assertEqual(sum(r.startswith("SCardReleaseContext(") for r in records), releases, records)

    def test_pins_never_reach_the_log(self):
        out, records = self.run_card("""
            local ctx, h = open()
            eq(hex(h:transmit(unhex("002000000439393939"))), "63C2")
            eq(hex(h:transmit(unhex("00200000083132333435363738"))), "63C1")
            eq(hex(h:transmit(unhex("002000000431323334"))), "9000")
            eq(hex(h:transmit(unhex("00B0000000"))), "68656C6C6F2066726F6D207468652073696D756C6174656420636172649000")
            done()
        """)
        log = "\n".join(records)
        for pin in ("39393939", "31323334", "3132333435363738"):
            self.assertNotIn("".join("\\x" + pin[i:i + 2] for i in range(0, len(pin), 2)), log)
        self.assertEqual(log.count('"\\x00\\x20\\x00\\x00\\x04********"'), 2)
        self.assertIn('"\\x00\\x20\\x00\\x00\\x08****************"', log)
        self.assertIn('"\\x00\\xb0\\x00\\x00\\x00"', log)

    def test_pins_never_reach_the_log_across_recovery(self):
        # Every retry of a VERIFY is logged masked: one reconnect, then full reconnections.
        out, records = self.run_card("""
            local ctx, h = open()
            eq(hex(h:transmit(unhex("002000000431323334"))), "9000")
            done()
        """, extra="fault SCardTransmit 1-3 io")
        self.assertEqual(sum(r.startswith("SCardTransmit(0x") and r.endswith("...") for r in records), 4)
        self.assertEqual(sum('"\\x00\\x20\\x00\\x00\\x04********"' in r for r in records), 4)
        self.assertNotIn("\\x31\\x32", "\n".join(records))

    def test_reader_list_and_status_lines(self):
        out, records = self.run_card("""
            local ctx, h = open()
            local names = ctx:listreaders()
            eq(table.getn(names), 2) eq(names[2], "Simulated Reader 1")
            local st = h:status()
            eq(st.reader, "Simulated Reader 0") eq(hex(st.atr), "3B8A80014B56582053494D20303118")
            done()
        """)
        context = next(r for r in records if r.startswith("\t- *phContext==")).split("==")[1]
        h = self.hcard(records)
        start = records.index("SCardListReaders(%s, NULL, NULL, pcchReaders)==0x0" % context)
        self.assertEqual(records[start:start + 5], [
            "SCardListReaders(%s, NULL, NULL, pcchReaders)==0x0" % context,
            "\t- *pcchReaders==39",
            "SCardListReaders(%s, NULL, mszReaders, pcchReaders)==0x0" % context,
            '\t- mszReaders=="Simulated Reader 0\\x00Simulated Reader 1\\x00\\x00"',
            "\t- *pcchReaders==39"])
        start = records.index(STATUS.replace("H", h) + "0x0")
        self.assertEqual(records[start + 1:start + 6], [
            "\t- cchReaderLen==19", "\t- dwState==0x10034", "\t- dwProtocol==0x2",
            '\t- pbAtr=="\\x3b\\x8a\\x80\\x01\\x4b\\x56\\x58\\x20\\x53\\x49\\x4d\\x20\\x30\\x31\\x18"',
            "\t- cbAtrLen==15"])

    def test_handshake_through_the_simulated_library(self):
        cases = [
            ("answer", None, []),
            ("unchanged", "handshake unchanged", ["InitWinScard: discarded!"]),
            ("wrong MAC", "handshake wrong", ["InitWinScard: discarded!"]),
            ("trial call fails", "handshake fail",
             ["InitWinScard: discarded: mypSCardEstablishContext returned: 0x80100001", "InitWinScard: discarded!"]),
            ("malformed description", "reader\nthis is not a statement", None),
        ]
        for name, statement, refusal in cases:
            with self.subTest(name):
                path = self.write("card.txt", DEFAULT_CARD + "\n" + (statement or "") + "\n")
                out, records = self.run_module("""
                    local ctx = pcsc.establishcontext()
                    print(ctx and table.getn(ctx:listreaders() or {}))
                """, env={"KVX_SIMREADER_CARD": path}, expect_ok=False)
                discarded = [r for r in records if r.startswith("InitWinScard: discarded")]
                if refusal is None and statement:
                    self.assertEqual(discarded, ["InitWinScard: discarded: mypSCardEstablishContext returned: "
                                                 "0x80100001", "InitWinScard: discarded!"])
                else:
                    self.assertEqual(discarded, refusal)
                system = re.findall(r"hLib=(\S+)", "\n".join(records))[-1]
                loaded = re.search(r"altscard loaded @ (\S+)", "\n".join(records)).group(1)
                if not refusal and not statement:
                    self.assertEqual(out, "2\n")
                    self.assertEqual(system, loaded)


if __name__ == "__main__":
    unittest.main()


class CardExample(PcscTestCase):
    """examples/card_session.kvx, run the way the README says, with a clear-text log."""

    def test_runs_through_the_card_reset(self):
        env = {k: v for k, v in os.environ.items() if k not in ("TEMP", "LOCALAPPDATA", "SystemDrive")}
        env.update({"TEMP": self.tmp, "USE_CLEARTEXT_LOG": cleartext_switch(),
                    "KVX_SIMREADER_CARD": os.path.join("examples", "card_session.card")})
        proc = subprocess.run([os.path.join(BUILD_DIR, "sim", "kvx"), os.path.join("examples", "card_session.kvx")],
                              cwd=SOURCE_DIR, env=env, capture_output=True, timeout=60)
        self.assertEqual((proc.returncode, proc.stderr.decode()), (0, ""))
        self.assertEqual(proc.stdout.decode(), "\n".join([
            'reader "Simulated Reader 0": card, ATR 3B8A80014B56582053494D20303118',
            'reader "Simulated Reader 1": no card',
            "connected, protocol T=1",
            "read: hello from the simulated card",
            "the card was reset: selecting the application and verifying the PIN again",
            "read again: hello from the simulated card", ""]))
        records = self.records()
        sequence = calls(records)
        reset = sequence.index(T + "0x80100068")
        self.assertEqual(sequence[reset:reset + 3], [T + "0x80100068", RESET_RECONNECT + "0x0", T + "0x0"])
        self.assertEqual(sum(line.startswith(T) for line in sequence[:reset]), 3, "the fourth transmit")
        log = "\n".join(records)
        self.assertEqual(log.count('"\\x00\\x20\\x00\\x00\\x04********"'), 2)
        self.assertNotIn("\\x31\\x32\\x33\\x34", log)
