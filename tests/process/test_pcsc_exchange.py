"""SCARDHANDLE:exchange on kvx's simulated reader: the GET RESPONSE rounds that follow 61xx
on the command's channel, the command sent again after 6Cxx, the round limit, failures and
recovery as transmit has them, PIN masking of every command sent, and answers of the largest
extended length."""
import unittest

from pcsc_support import SIMREADER, PcscTestCase
from test_pcsc_simreader import DEFAULT_CARD, PRELUDE, T, calls

E_READER_UNAVAILABLE = -2146435049

# Rows for the chains; the default card's own rows come after them.
CHAINS = """
apdu 00 CA 01 00 00 => 01{200} 61 FF
apdu 00 C0 00 00 FF => 02{255} 61 40
apdu 00 C0 00 00 40 => 03{64} 61 10
apdu 00 C0 00 00 10 => 04{16} 90 00
apdu 41 CA 01 00 00 => AA 61 02
apdu 41 C0 00 00 02 => BB CC 62 82
apdu 00 CA 02 00 00 => 5A 61 01
apdu 00 C0 00 00 01 => 5B 61 01
apdu 00 B2 01 0C 00 => 6C 1D
apdu 00 B2 01 0C 1D => 0D{29} 90 00
apdu 00 B2 02 0C => 6C 20
apdu 00 B2 02 0C 20 => 6C 10
apdu 00 21 00 00 04 31 32 33 34 => 6C 02
apdu 00 21 00 00 04 31 32 33 34 02 => 61 02
apdu 00 C0 00 00 02 => 77 88 90 00
"""

CARD = DEFAULT_CARD.replace("challenge random\n", "challenge random\n" + CHAINS)

EXCHANGE = PRELUDE + """
function x(h, apdu)
  local data, sw = h:exchange(unhex(apdu))
  if not data then return "nil " .. tostring(sw) end
  return hex(data) .. " " .. string.format("%04X", sw)
end
"""

def sent(records):
    """The commands of the SCardTransmit calls, as the log shows them."""
    return [r.split(", ")[2] for r in records if r.startswith("SCardTransmit(") and r.endswith("...")]


class Exchange(PcscTestCase):
    def setUp(self):
        super().setUp()
        self.beside_kvx(SIMREADER, "kvx_simreader.so")
        self.configure("altscard=kvx_simreader.so\n")

    def run_card(self, code, extra=""):
        path = self.write("card.txt", CARD + "\n" + extra + "\n")
        out, records = self.run_module(EXCHANGE + code, env={"KVX_SIMREADER_CARD": path})
        self.assertTrue(out.endswith("PASS\n"), out)
        return out[:-len("PASS\n")].split("\n")[:-1], records

    def test_chains(self):
        cases = [
            ("61xx in three rounds", "00CA010000",
             "01" * 200 + "02" * 255 + "03" * 64 + "04" * 16 + " 9000",
             ["00ca010000", "00c00000ff", "00c0000040", "00c0000010"]),
            ("on channel 5, ending in a warning", "41CA010000", "AABBCC 6282", ["41ca010000", "41c0000002"]),
            ("6Cxx", "00B2010C00", "0D" * 29 + " 9000", ["00b2010c00", "00b2010c1d"]),
            ("6Cxx corrected once only", "00B2020C", " 6C10", ["00b2020c", "00b2020c20"]),
            ("no chain", "00A4040008A00000004B565801", "6F0A8408A00000004B565801 9000",
             ["00a4040008a00000004b565801"]),
            ("not found", "00A4040002AABB", " 6A82", ["00a4040002aabb"]),
        ]
        for name, command, result, commands in cases:
            with self.subTest(name):
                out, records = self.run_card("""
                    local ctx, h = open()
                    print(x(h, "%s"))
                    done()
                """ % command)
                self.assertEqual(out, [result])
                self.assertEqual(sent(records), ['"' + "".join("\\x" + c[i:i + 2] for i in range(0, len(c), 2)) + '"'
                                                 for c in commands])

    def test_transmit_leaves_61xx_to_the_script(self):
        out, _ = self.run_card("""
            local ctx, h = open()
            print(hex(h:transmit(unhex("41CA010000"))))
            done()
        """)
        self.assertEqual(out, ["AA6102"])

    def test_thirty_two_rounds_then_the_answer_as_it_stands(self):
        out, records = self.run_card("""
            local ctx, h = open()
            print(x(h, "00CA020000"))
            done()
        """)
        self.assertEqual(out, ["5A" + "5B" * 32 + " 6101"])
        self.assertEqual(sent(records), ['"\\x00\\xca\\x02\\x00\\x00"'] + ['"\\x00\\xc0\\x00\\x00\\x01"'] * 32)
        self.assertIn("pcsc_scardhandle_exchange(): still 0x6101 after 32 GET RESPONSE rounds, answer left as it is",
                      records)

    def test_failures_and_recovery_as_transmit_has_them(self):
        cases = [
            ("the reader goes in the chain", "fault SCardTransmit 3 removed", "nil %d" % E_READER_UNAVAILABLE,
             [T + "0x0", T + "0x0", T + "0x80100017"]),
            ("a reset card is reconnected", "fault SCardTransmit 2 reset",
             "01" * 200 + "02" * 255 + "03" * 64 + "04" * 16 + " 9000",
             [T + "0x0", T + "0x80100068", "SCardReconnect(H, ShareMode=2, Protocol=2)==0x0", T + "0x0", T + "0x0",
              T + "0x0"]),
        ]
        for name, fault, result, expected in cases:
            with self.subTest(name):
                out, records = self.run_card("""
                    local ctx, h = open()
                    print(x(h, "00CA010000"))
                    done()
                """, extra=fault)
                self.assertEqual(out, [result])
                self.assertEqual(calls(records)[:len(expected)], expected)

    def test_pins_never_reach_the_log(self):
        out, records = self.run_card("""
            local ctx, h = open()
            print(x(h, "002000000439393939"))
            print(x(h, "002000000431323334"))
            print(x(h, "002100000431323334"))
            done()
        """)
        self.assertEqual(out, [" 63C2", " 9000", "7788 9000"])
        log = "\n".join(records)
        for pin in ("39393939", "31323334"):
            self.assertNotIn("".join("\\x" + pin[i:i + 2] for i in range(0, len(pin), 2)), log)
        # VERIFY twice, CHANGE REFERENCE DATA and its 6Cxx correction: all masked past Lc
        self.assertEqual(sent(records)[:4], ['"\\x00\\x20\\x00\\x00\\x04********"'] * 2 +
                         ['"\\x00\\x21\\x00\\x00\\x04********"', '"\\x00\\x21\\x00\\x00\\x04**********"'])
        self.assertEqual(sent(records)[4], '"\\x00\\xc0\\x00\\x00\\x02"')

    def test_extended_answer_of_65536_bytes(self):
        out, records = self.run_card("""
            local ctx, h = open()
            local data, sw = h:exchange(unhex("00B08200000000"))
            eq(sw, 0x9000)
            eq(data, string.rep("\\0", 16384) .. string.rep("\\17", 16384) .. string.rep("\\34", 16384) ..
                     string.rep("\\51", 16384))
            print(string.len(data))
            done()
        """)
        self.assertEqual(out, ["65536"])
        self.assertIn("\t- pcbRecvLength==65538", records)

    def test_argument_errors(self):
        out, _ = self.run_card("""
            local ctx, h = open()
            local mt = debug.getregistry().SCARDHANDLE
            raises("bad SCARDHANDLE", function() return mt.exchange(5, "\\0\\164\\0\\0") end)
            raises("string expected", function() return h:exchange() end)
            done()
        """)
        self.assertEqual(out, [])


if __name__ == "__main__":
    unittest.main()
