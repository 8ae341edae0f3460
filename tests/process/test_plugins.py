"""The external plug-in and the reader-notification plug-in in real kvx runs: kvx is linked into
a folder of its own beside a recording stand-in under the plug-in's name, and each test checks
what the stand-in was passed, what the script got back and the log lines (a clear-text log)."""
import glob
import os
import shutil
import subprocess
import tempfile
import unittest

from kvxtest import (KVX, LOG_VARIABLES, KvxTestCase, cleartext_switch, environment_without, kvx_in_unnamable_folder,
                     log_records,
                     module_bytes)

CLEARED = LOG_VARIABLES + tuple(k for k in os.environ if k.startswith("KVX_PLUGIN_"))
PLUGIN = "derururade.so"
NOTIFY = "norvnotifyplg.so"


def place_kvx(folder, plugins):
    """kvx linked (or copied) into folder, with each plug-in file placed under its name there."""
    os.makedirs(folder)
    program = os.path.join(folder, "kvx")
    try:
        os.link(os.path.realpath(KVX), program)
    except OSError:
        shutil.copy2(KVX, program)
    for name, source in plugins.items():
        shutil.copy2(source, os.path.join(folder, name))
    return program


class PluginCase(KvxTestCase):
    @classmethod
    def setUpClass(cls):
        cls._hosts = tempfile.TemporaryDirectory(prefix="kvx-plugins-")
        stand_in = os.environ["KVX_PLUGIN_RECORDING"]
        cls.hosts = {
            "none": {},
            "recording": {PLUGIN: stand_in},
            "no_message": {PLUGIN: os.environ["KVX_PLUGIN_WITHOUT_MESSAGE"]},
            "minimal": {PLUGIN: os.environ["KVX_PLUGIN_MINIMAL"]},
            "notify": {PLUGIN: stand_in, NOTIFY: os.environ["KVX_NOTIFY_COMPLETE"]},
            "notify_no_monitor": {NOTIFY: os.environ["KVX_NOTIFY_WITHOUT_MONITOR"]},
        }
        cls.programs = {name: place_kvx(os.path.join(cls._hosts.name, name), plugins)
                        for name, plugins in cls.hosts.items()}

    @classmethod
    def tearDownClass(cls):
        cls._hosts.cleanup()

    def setUp(self):
        super().setUp()
        self.logs = os.path.join(self.tmp, "logbase")
        os.makedirs(os.path.join(self.logs, "nvlog"))
        self.record_file = os.path.join(self.tmp, "record")

    def kvx(self, code, host="recording", env=None, expect_ok=True):
        """Runs code with kvx of the host folder; returns (stdout, log records, stand-in records)."""
        for old in glob.glob(os.path.join(self.logs, "nvlog", "*")) + [self.record_file]:
            if os.path.exists(old):
                os.unlink(old)
        full_env = environment_without(CLEARED)
        full_env.update(TEMP=self.logs, USE_CLEARTEXT_LOG=cleartext_switch(), KVX_PLUGIN_RECORD=self.record_file)
        full_env.update(env or {})
        path = self.write("m.kvx", module_bytes(code))
        proc = subprocess.run([self.programs[host], path], cwd=self.tmp, env=full_env, capture_output=True,
                              timeout=60, stdin=subprocess.DEVNULL)
        if expect_ok:
            self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        self.stderr = proc.stderr
        records = log_records(os.path.join(self.logs, "nvlog"))
        calls = []
        if os.path.exists(self.record_file):
            with open(self.record_file, "rb") as f:
                calls = f.read().decode("latin-1").splitlines()
        return proc.stdout.decode("latin-1"), records, calls

    def plugin_lines(self, log):
        return [r for r in log if r.startswith("load_plugin")]


class ExternalPlugin(PluginCase):
    def test_without_a_complete_plugin_the_functions_report_it(self):
        code = ('print(w32.request_pin_ds(), w32.request_pin_main(5), w32.change_pin_ds(true), w32.unlock_pin_ds(),\n'
                '      w32.show_message(5), w32.request_plugin_valid())')
        for host, reason in (("none", None), ("no_message", "load_plugin(): extplg_Request or extplg_Message not found!")):
            with self.subTest(host=host):
                out, log, calls = self.kvx(code, host=host)
                self.assertEqual(out, "-1\t-1\t-1\t-1\t0\tfalse\n")
                self.assertEqual(calls, [])  # an incomplete plug-in is never initialised
                lines = self.plugin_lines(log)
                path = os.path.join(os.path.dirname(self.programs[host]), PLUGIN)
                self.assertEqual(lines.count("load_plugin()"), 6)
                self.assertIn('load_plugin(): module path: "%s"' % path, lines)
                if reason is None:
                    self.assertEqual(lines.count("load_plugin(): plugin loaded @: 0x0"), 6)
                else:
                    self.assertEqual(lines.count(reason), 6)
                    entries = [r for r in lines if r.startswith("load_plugin(): extplg_Init@")]
                    self.assertEqual(len(entries), 6)
                    self.assertRegex(entries[0], r"extplg_Request@0x[1-9a-f][0-9a-f]*, extplg_Message@0x0, ")
                self.assertNotIn("load_plugin(): plugin loaded!", lines)

    def test_each_request_kind_gets_its_buffers_and_value(self):
        env = {"KVX_PLUGIN_FIRST": "first text", "KVX_PLUGIN_SECOND": "second text"}
        cases = [
            # call, recorded request, printed results
            ("w32.request_pin_ds()", "kind=0 first_size=128 second=none second_size=0 value=none", "1\tfirst text\tfalse"),
            ("w32.request_pin_ds(-1)", "kind=0 first_size=128 second=none second_size=0 value=none", "1\tfirst text\tfalse"),
            ("w32.request_pin_ds(7.9)", "kind=0 first_size=128 second=none second_size=0 value=7", "1\tfirst text\ttrue"),
            ("w32.request_pin_main(3)", "kind=10 first_size=128 second=none second_size=0 value=3", "1\tfirst text\ttrue"),
            ("w32.request_pin_main(0)", "kind=10 first_size=128 second=none second_size=0 value=0", "1\tfirst text\tfalse"),
            ("w32.unlock_pin_ds()", "kind=3 first_size=128 second=present second_size=128 value=none",
             "1\tsecond text\tfirst text"),
            ("w32.change_pin_ds()", "kind=4 first_size=128 second=present second_size=128 value=none",
             "1\tsecond text\tfirst text"),
            ("w32.change_pin_ds(false)", "kind=4 first_size=128 second=present second_size=128 value=none",
             "1\tsecond text\tfirst text"),
            ("w32.change_pin_ds(true)", "kind=5 first_size=128 second=present second_size=128 value=none",
             "1\tsecond text\tfirst text"),
            ("w32.change_pin_ds(0)", "kind=5 first_size=128 second=present second_size=128 value=none",
             "1\tsecond text\tfirst text"),
        ]
        for call, request, results in cases:
            with self.subTest(call=call):
                out, log, calls = self.kvx("print(%s)" % call, env=env)
                self.assertEqual(out, results + "\n")
                self.assertEqual(calls, ["init 0", "request " + request, "finalize 0 buffers wiped"])
                lines = self.plugin_lines(log)
                self.assertEqual(lines[0], "load_plugin()")
                self.assertRegex(lines[2], r"^load_plugin\(\): plugin loaded @: 0x[1-9a-f][0-9a-f]*$")
                self.assertRegex(lines[3], r"^load_plugin\(\): extplg_Init@0x[1-9a-f][0-9a-f]*, extplg_Finalize@0x[1-9a-f]"
                                           r"[0-9a-f]*, extplg_Request@0x[1-9a-f][0-9a-f]*, extplg_Message@0x[1-9a-f]"
                                           r"[0-9a-f]*, extplg_pin_pad_ctl@0x[1-9a-f][0-9a-f]*, "
                                           r"extplg_pin_pad_ctl_ex@0x[1-9a-f][0-9a-f]*$")
                self.assertEqual(lines[4:], ["load_plugin(): plugin loaded!", "load_plugin(): plugin unloaded!"])
                # The PINs never reach the log.
                self.assertFalse([r for r in log if "first text" in r or "second text" in r])

    def test_the_third_result_reads_the_value_after_the_call(self):
        for call, written, flag in (("request_pin_ds(5)", "0", "false"), ("request_pin_ds(5)", "-1", "false"),
                                    ("request_pin_ds(0)", "2", "true"), ("request_pin_main(-7)", "-7", "true"),
                                    ("request_pin_ds()", "5", "false")):  # no pointer: nothing is written
            with self.subTest(call=call, written=written):
                out, _, calls = self.kvx("print(w32.%s)" % call, env={"KVX_PLUGIN_VALUE": written,
                                                                      "KVX_PLUGIN_FIRST": "1"})
                self.assertEqual(out, "1\t1\t%s\n" % flag)

    def test_a_dialog_the_plugin_does_not_complete_gives_0_alone(self):
        for answer in ("0", "2", "-1"):
            with self.subTest(answer=answer):
                out, log, calls = self.kvx("print(select('#', w32.request_pin_ds(4)), w32.request_pin_ds(4))\n"
                                           "print(select('#', w32.change_pin_ds()), w32.unlock_pin_ds())",
                                           env={"KVX_PLUGIN_ANSWER": answer, "KVX_PLUGIN_FIRST": "1234"})
                self.assertEqual(out, "1\t0\n1\t0\n")
                self.assertEqual(calls.count("finalize 0 buffers wiped"), 4)

    def test_texts_up_to_the_buffer_size_and_unterminated_ones(self):
        for length, expected in ((0, 0), (127, 127), (128, 128), (300, 128)):
            with self.subTest(length=length):
                text = "".join(chr(ord("a") + i % 26) for i in range(length))
                env = {"KVX_PLUGIN_FIRST": text, "KVX_PLUGIN_SECOND": text.upper()}
                out, _, calls = self.kvx("local r, pin, value = w32.request_pin_ds() print(r, #pin, pin)\n"
                                         "local r, second, first = w32.change_pin_ds() print(r, #second, second, #first)",
                                         env=env)
                self.assertEqual(out, "1\t%d\t%s\n1\t%d\t%s\t%d\n" % (expected, text[:expected], expected,
                                                                     text.upper()[:expected], expected))
                self.assertEqual(calls.count("finalize 0 buffers wiped"), 2)

    def test_a_text_ends_at_its_first_zero_byte(self):
        # The buffers are full of 'x' behind the zero that ends each text.
        for first, second in (("", ""), ("12", "345")):
            with self.subTest(first=first):
                out, _, _ = self.kvx("local r, pin = w32.request_pin_ds() print(#pin, pin)\n"
                                     "local r, b, a = w32.change_pin_ds() print(b, a)",
                                     env={"KVX_PLUGIN_FIRST": first, "KVX_PLUGIN_SECOND": second,
                                          "KVX_PLUGIN_PREFILL": str(ord("x"))})
                self.assertEqual(out, "%d\t%s\n%s\t%s\n" % (len(first), first, second, first))

    def test_show_message_hands_back_the_plugins_result(self):
        out, log, calls = self.kvx("print(w32.show_message(5), w32.show_message(-3.7), w32.show_message(2^32 + 9))")
        self.assertEqual(out, "1005\t997\t1009\n")
        self.assertEqual([c for c in calls if c.startswith("message")], ["message 5", "message -3", "message 9"])
        out, _, _ = self.kvx("print(w32.show_message(1))", env={"KVX_PLUGIN_MESSAGE": "-2146435041"})
        self.assertEqual(out, "-2146435041\n")

    def test_argument_errors(self):
        cases = [("w32.show_message()", "bad argument #1 to 'show_message' (number expected, got no value)"),
                 ("w32.show_message('x')", "bad argument #1 to 'show_message' (number expected, got string)"),
                 ("w32.request_pin_ds('x')", "bad argument #1 to 'request_pin_ds' (number expected, got string)"),
                 ("w32.request_pin_main({})", "bad argument #1 to 'request_pin_main' (number expected, got table)")]
        for call, message in cases:
            with self.subTest(call=call):
                out, _, calls = self.kvx("print(pcall(function() return %s end))" % call)
                self.assertTrue(out.startswith("false\t") and out.endswith(": %s\n" % message), out)
                self.assertEqual(calls, [])  # refused before the plug-in is loaded

    def test_optional_entry_points_may_be_missing(self):
        out, log, calls = self.kvx("print(w32.request_plugin_valid(), w32.show_message(1), w32.request_pin_ds())",
                                   host="minimal", env={"KVX_PLUGIN_FIRST": "0000"})
        self.assertEqual(out, "true\t1001\t1\t0000\tfalse\n")
        self.assertEqual(calls, ["message 1", "request kind=0 first_size=128 second=none second_size=0 value=none"])
        entries = [r for r in log if r.startswith("load_plugin(): extplg_Init@")]
        self.assertRegex(entries[0], r"^load_plugin\(\): extplg_Init@0x0, extplg_Finalize@0x0, .*"
                                     r"extplg_pin_pad_ctl@0x0, extplg_pin_pad_ctl_ex@0x0$")

    def test_request_plugin_valid_loads_and_frees_a_fresh_instance(self):
        out, log, calls = self.kvx("print(w32.request_plugin_valid(), w32.request_plugin_valid())")
        self.assertEqual(out, "true\ttrue\n")
        self.assertEqual(calls, ["init 0", "finalize 0"] * 2)
        self.assertEqual(self.plugin_lines(log).count("load_plugin(): plugin unloaded!"), 2)


class UnknownOwnFolder(PluginCase):
    def test_without_its_own_folder_kvx_loads_no_plugin_from_elsewhere(self):
        # kvx in a folder whose path is longer than PATH_MAX cannot name its own folder; the
        # plug-ins in the dynamic loader's search path must not stand in for its own.
        elsewhere = os.path.join(self.tmp, "elsewhere")
        os.makedirs(elsewhere)
        shutil.copy2(os.environ["KVX_PLUGIN_RECORDING"], os.path.join(elsewhere, PLUGIN))
        shutil.copy2(os.environ["KVX_NOTIFY_COMPLETE"], os.path.join(elsewhere, NOTIFY))
        folder = kvx_in_unnamable_folder(self.tmp)
        try:
            module = self.write("m.kvx", module_bytes(
                "print(w32.request_plugin_valid(), w32.request_pin_ds(), w32.notify_reader_attach())"))
            env = environment_without(CLEARED)
            env.update(TEMP=self.logs, USE_CLEARTEXT_LOG=cleartext_switch(), KVX_PLUGIN_RECORD=self.record_file,
                       LD_LIBRARY_PATH=elsewhere, KVX_PLUGIN_FIRST="1234")
            proc = subprocess.run(["./kvx", module], env=env, capture_output=True, timeout=60,
                                  stdin=subprocess.DEVNULL, preexec_fn=lambda: os.fchdir(folder))
        finally:
            os.close(folder)
        # A sanitizer's runtime warns that it cannot read the program's name either.
        stderr = b"".join(l for l in proc.stderr.splitlines(True) if not l.startswith(b"=="))
        self.assertEqual((proc.returncode, proc.stdout, stderr), (0, b"false\t-1\tfalse\n", b""))
        self.assertFalse(os.path.exists(self.record_file))
        log = log_records(os.path.join(self.logs, "nvlog"))
        self.assertEqual(log.count("load_plugin(): plugin loaded @: 0x0"), 2)
        self.assertIn("p11:notify_reader_attach(): plugin loaded @: 0x0", log)


class NotificationPlugin(PluginCase):
    def test_attach_loads_the_plugin_once_and_the_others_only_use_it(self):
        code = ('print(w32.notify_reader_detach(), w32.notify_reader_monitor("early"))\n'
                'print(w32.notify_reader_attach(), w32.notify_reader_attach())\n'
                'print(w32.notify_reader_monitor("reader one\\0cut"), w32.notify_reader_detach(), w32.notify_reader_monitor("again"))')
        out, log, calls = self.kvx(code, host="notify")
        self.assertEqual(out, "false\tfalse\ntrue\ttrue\ntrue\ttrue\ttrue\n")
        self.assertEqual(calls, ["attach", "attach", "monitor reader one", "detach", "monitor again"])
        lines = [r for r in log if r.startswith("p11:notify")]
        path = os.path.join(os.path.dirname(self.programs["notify"]), NOTIFY)
        self.assertEqual(lines[:6], [
            "p11:notify_reader_detach(): entry...", "p11:notify_reader_detach(): exit: bRes=0",
            "p11:notify_reader_monitor(): entry...", "p11:notify_reader_monitor(): exit: bRes=0",
            "p11:notify_reader_attach(): entry, 0x0", 'p11:notify_reader_attach(): module path: "%s"' % path])
        self.assertRegex(lines[6], r"^p11:notify_reader_attach\(\): plugin loaded @: 0x[1-9a-f][0-9a-f]*$")
        self.assertRegex(lines[7], r"^p11:notify_reader_attach\(\): p_notify_reader_attach@0x[1-9a-f][0-9a-f]*, "
                                   r"p_notify_reader_detach@0x[1-9a-f][0-9a-f]*, p_notify_reader_monitor@0x[1-9a-f]")
        handle = lines[6].rsplit(" ", 1)[1]
        self.assertEqual(lines[8:13], [
            "p11:notify_reader_attach(): calling plugin's p_notify_reader_attach...",
            "p11:notify_reader_attach(): exit: bRes=1",
            "p11:notify_reader_attach(): entry, " + handle,
            "p11:notify_reader_attach(): calling plugin's p_notify_reader_attach...",
            "p11:notify_reader_attach(): exit: bRes=1"])
        self.assertIn("p11:notify_reader_monitor(): calling plugin's p_notify_reader_monitor...", lines)
        self.assertIn("p11:notify_reader_detach(): calling plugin's p_notify_reader_detach...", lines)
        self.assertEqual(sum(1 for r in lines if "module path" in r), 1)

    def test_missing_or_incomplete_plugin_gives_false(self):
        code = 'print(w32.notify_reader_attach(), w32.notify_reader_detach(), w32.notify_reader_monitor("x"), w32.notify_reader_attach())'
        for host, reason in (("none", "p11:notify_reader_attach(): plugin loaded @: 0x0"),
                             ("notify_no_monitor", "p11:notify_reader_attach(): invalid interface!")):
            with self.subTest(host=host):
                out, log, calls = self.kvx(code, host=host)
                self.assertEqual(out, "false\tfalse\tfalse\tfalse\n")
                self.assertEqual(calls, [])
                self.assertEqual(log.count(reason), 2)  # tried again by the second attach
                self.assertEqual(log.count("p11:notify_reader_attach(): entry, 0x0"), 2)

    def test_monitor_needs_its_text(self):
        out, _, _ = self.kvx("print(pcall(w32.notify_reader_monitor))", host="none")
        self.assertEqual(out, "false\tbad argument #1 to '?' (string expected, got no value)\n")


if __name__ == "__main__":
    unittest.main()
