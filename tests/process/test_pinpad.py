"""pcsc.pinpad_ctl, pinpad_ctl_ex and pinpad_reader on the simulated reader, with the recording
stand-in (or kvx's terminal plug-in) beside kvx as derururade.so: what the plug-in is handed
(the handles, the text, the 284-byte PinPadRequest) and how its status comes back."""
import os
import unittest

from kvxtest import BUILD_DIR
from pcsc_support import E_UNEXPECTED, SIMREADER, PcscTestCase

PLUGIN = "derururade.so"
WRONG_CHV, CHV_BLOCKED, READER_UNSUPPORTED = 0x8010006B, 0x8010006C, 0x8010001A
PRELUDE = '''
ctx = assert(pcsc.establishcontext())
card = assert(ctx:connect("Simulated Reader 0"))
CONTEXT = tonumber(tostring(ctx):match("0x(%x+)"), 16)
CARD = tonumber(tostring(card):match("0x(%x+)"), 16)
print(CONTEXT, CARD)
'''


def signed(status):
    return status - 2 ** 32 if status >= 2 ** 31 else status


def request_bytes(flags=3, min_length=4, max_length=8, stored_length=8, encoding=0, offset_pin1=5, offset_pin2=13,
                  apdu=b""):
    return (flags.to_bytes(4, "little") + bytes([min_length, max_length, stored_length, encoding, 0, offset_pin1,
                                                  offset_pin2]) + apdu.ljust(271, b"\0") + len(apdu).to_bytes(2, "little"))


def lua_bytes(data):
    return '"' + "".join("\\%d" % b for b in data) + '"'


class PinPad(PcscTestCase):
    def setUp(self):
        super().setUp()
        self.beside_kvx(SIMREADER, "kvx_simreader.so")
        self.configure("altscard=kvx_simreader.so\n")
        self.record_file = os.path.join(self.tmp, "record")

    def use_plugin(self, variable="KVX_PLUGIN_RECORDING"):
        self.beside_kvx(os.environ[variable], PLUGIN)

    def run_pinpad(self, code, status=None):
        """Runs code after opening the card; returns (printed lines, the handles, stand-in records)."""
        if os.path.exists(self.record_file):
            os.unlink(self.record_file)
        env = {"KVX_PLUGIN_RECORD": self.record_file}
        if status is not None:
            env["KVX_PLUGIN_STATUS"] = str(status)
        out, _ = self.run_module(PRELUDE + code, env=env)
        lines = out.splitlines()
        context, card = (int(x) for x in lines[0].split("\t"))
        calls = []
        if os.path.exists(self.record_file):
            with open(self.record_file) as f:
                calls = f.read().splitlines()
        return lines[1:], (context, card), calls

    def test_status_mapping_and_what_pinpad_ctl_passes(self):
        self.use_plugin()
        for status, mapped in ((0, 0), (WRONG_CHV, 1), (CHV_BLOCKED, 2), (READER_UNSUPPORTED, -1), (1, -1)):
            with self.subTest(status=hex(status)):
                out, (context, card), calls = self.run_pinpad(
                    'print(pcsc.pinpad_ctl(7.8, card, "verify\\0cut", -5))\n'
                    'print(pcsc.pinpad_ctl_ex(2^32 + 3, card, "change", {apdu = "\\0\\32\\0\\1\\8"}))', status=status)
                self.assertEqual(out, [str(mapped), "%d\t%d" % (mapped, signed(status))])
                self.assertEqual(calls[:3], ["init 0", "pin_pad_ctl operation=7 context=%d card=%d text=verify value=-5"
                                             % (context, card), "finalize 0"])
                self.assertEqual(calls[3:5], ["init 0", "pin_pad_ctl_ex operation=3 context=%d card=%d text=change "
                                              "request=%s" % (context, card, request_bytes(apdu=b"\0\x20\0\x01\x08").hex())])
                self.assertNotEqual(card, 0)

    def test_the_request_record(self):
        self.use_plugin()
        cmd = bytes(range(1, 14))
        cases = [
            ("{apdu = CMD}", request_bytes(apdu=cmd)),
            ("{max_length = 12, apdu = CMD}", request_bytes(max_length=12, stored_length=12, offset_pin2=17, apdu=cmd)),
            ("{flags = 0x104, min_length = 6, max_length = 12, stored_length = 16, encoding = 1, offset_pin1 = 7,"
             " offset_pin2 = 30, apdu = CMD}",
             request_bytes(0x104, 6, 12, 16, 1, 7, 30, cmd)),
            # Truncated toward zero and reduced to the field's width; a default follows the reduced byte.
            ("{flags = -1, min_length = 300, max_length = 4.9, stored_length = 255, encoding = '2', apdu = CMD}",
             request_bytes(0xFFFFFFFF, 44, 4, 255, 2, 5, 4, cmd)),
            ("{max_length = 251, apdu = ''}", request_bytes(max_length=251, stored_length=251, offset_pin2=0)),
            ("{apdu = string.rep('\\255', 271)}", request_bytes(apdu=b"\xff" * 271)),
            ("{apdu = 12345}", request_bytes(apdu=b"12345")),
        ]
        for table, expected in cases:
            with self.subTest(table=table):
                out, _, calls = self.run_pinpad("CMD = %s\nprint(pcsc.pinpad_ctl_ex(1, card, 'x', %s))" % (
                    lua_bytes(cmd), table))
                self.assertEqual(out, ["0\t0"])
                (line,) = [c for c in calls if c.startswith("pin_pad_ctl_ex")]
                got = bytes.fromhex(line.rsplit("request=", 1)[1])
                self.assertEqual(len(got), 284)
                self.assertEqual(got.hex(), expected.hex())

    def test_argument_errors_come_before_the_plugin_is_loaded(self):
        self.use_plugin()
        cases = [
            ("pcsc.pinpad_ctl('x', card, 't', 1)", "bad argument #1 to 'pinpad_ctl' (number expected, got string)"),
            ("pcsc.pinpad_ctl(1, ctx, 't', 1)", "bad argument #2 to 'pinpad_ctl' (bad SCARDHANDLE)"),
            ("pcsc.pinpad_ctl(1, card, nil, 1)", "bad argument #3 to 'pinpad_ctl' (string expected, got nil)"),
            ("pcsc.pinpad_ctl(1, card, 't')", "bad argument #4 to 'pinpad_ctl' (number expected, got no value)"),
            ("pcsc.pinpad_ctl_ex(1, card, 't', 'apdu')", "bad argument #4 to 'pinpad_ctl_ex' (table expected, got string)"),
            ("pcsc.pinpad_ctl_ex(1, card, 't', {})", "bad argument #4 to 'pinpad_ctl_ex' (string expected for 'apdu', got nil)"),
            ("pcsc.pinpad_ctl_ex(1, card, 't', {apdu = {}})",
             "bad argument #4 to 'pinpad_ctl_ex' (string expected for 'apdu', got table)"),
            ("pcsc.pinpad_ctl_ex(1, card, 't', {min_length = 'four', apdu = ''})",
             "bad argument #4 to 'pinpad_ctl_ex' (number expected for 'min_length', got string)"),
            ("pcsc.pinpad_ctl_ex(1, card, 't', {offset_pin2 = true})",
             "bad argument #4 to 'pinpad_ctl_ex' (number expected for 'offset_pin2', got boolean)"),
            ("pcsc.pinpad_ctl_ex(1, card, 't', {apdu = string.rep('a', 272)})",
             "bad argument #4 to 'pinpad_ctl_ex' (apdu of 272 bytes, at most 271 fit)"),
            ("pcsc.pinpad_reader(nil)", "bad argument #1 to 'pinpad_reader' (string expected, got nil)"),
        ]
        for call, message in cases:
            with self.subTest(call=call):
                out, _, calls = self.run_pinpad("local ok, e = pcall(function() return %s end) print(e)" % call)
                self.assertEqual(len(out), 1)
                self.assertTrue(out[0].endswith(": " + message), out[0])
                self.assertEqual(calls, [])

    def test_a_card_handle_without_its_context(self):
        self.use_plugin()
        out, _, calls = self.run_pinpad(
            'assert(card:disconnect())\n'
            'for _, f in ipairs{function() return pcsc.pinpad_ctl(1, card, "t", 1) end,\n'
            '                   function() return pcsc.pinpad_ctl_ex(1, card, "t", {apdu = ""}) end,\n'
            '                   function() return pcsc.pinpad_reader("r", card) end} do\n'
            '  local ok, e = pcall(f) print(e)\n'
            'end')
        self.assertEqual(len(out), 3)
        for line, name in zip(out, ("pinpad_ctl", "pinpad_ctl_ex", "pinpad_reader")):
            self.assertTrue(line.endswith(": bad argument #2 to '%s' (bad SCARDCONTEXT)" % name), line)
        self.assertEqual(calls, [])

    def test_pinpad_reader_with_and_without_a_card_handle(self):
        self.use_plugin()
        out, (context, card), calls = self.run_pinpad(
            'print(pcsc.pinpad_reader("Reader A"), pcsc.pinpad_reader("Reader B", card), pcsc.pinpad_reader("Reader C", ctx))')
        self.assertEqual(out, ["true\ttrue\ttrue"])
        self.assertEqual([c for c in calls if c.startswith("pin_pad_ctl")], [
            "pin_pad_ctl operation=0 context=0 card=0 text=Reader A value=0",
            "pin_pad_ctl operation=0 context=%d card=%d text=Reader B value=0" % (context, card),
            "pin_pad_ctl operation=0 context=0 card=0 text=Reader C value=0"])
        for status in (WRONG_CHV, 1):
            out, _, _ = self.run_pinpad('print(pcsc.pinpad_reader("Reader A", card))', status=status)
            self.assertEqual(out, ["false"])

    def test_without_plugin_or_pin_pad_entries(self):
        expected = ["-1\t-1\t%d\tfalse" % E_UNEXPECTED]
        code = ('local a = pcsc.pinpad_ctl(1, card, "t", 0) local b, c = pcsc.pinpad_ctl_ex(1, card, "t", {apdu = ""})\n'
                'print(a, b, c, pcsc.pinpad_reader("r", card))')
        out, _, calls = self.run_pinpad(code)
        self.assertEqual((out, calls), (expected, []))
        self.use_plugin("KVX_PLUGIN_MINIMAL")
        out, _, calls = self.run_pinpad(code)
        self.assertEqual(out, expected)
        self.assertEqual(calls, [])  # loaded, but with neither entry point nothing is called

    def test_the_terminal_plugin_has_no_pin_pad(self):
        self.beside_kvx(os.path.join(BUILD_DIR, PLUGIN))
        out, _, _ = self.run_pinpad('local a = pcsc.pinpad_ctl(1, card, "t", 0)\n'
                                    'local b, c = pcsc.pinpad_ctl_ex(1, card, "t", {apdu = ""})\n'
                                    'print(a, b, c, pcsc.pinpad_reader("r"))')
        self.assertEqual(out, ["-1\t-1\t%d\tfalse" % signed(READER_UNSUPPORTED)])


if __name__ == "__main__":
    unittest.main()
