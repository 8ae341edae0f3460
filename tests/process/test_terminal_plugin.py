"""kvx's own plug-in (derururade.so beside kvx) on a real pseudo-terminal: PINs typed are
returned and never echoed, the terminal's echo comes back on every way out of a dialog, and
without a controlling terminal every dialog is cancelled. Also its messages and the installed
interface header."""
import os
import pty
import select
import signal
import subprocess
import tempfile
import termios
import time
import unittest

from kvxtest import BUILD_DIR, KVX, KvxTestCase

CLEARED = ("TEMP", "LOCALAPPDATA", "SystemDrive", "USE_CLEARTEXT_LOG")


def stopped_state(pid):
    """The state letter of /proc/PID/stat (T when stopped)."""
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


class Terminal:
    """kvx running a module (or another program) with a pseudo-terminal as its controlling terminal."""

    def __init__(self, module, cwd, argv=None, extra_env=None):
        env = {k: v for k, v in os.environ.items() if k not in CLEARED}
        env["SystemDrive"] = cwd  # no log folder there: nothing is logged
        env.update(extra_env or {})
        argv = argv or [KVX, module]
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.chdir(cwd)
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)
        self.output = b""
        self.status = None

    def expect(self, text, timeout=20):
        """Reads until text has appeared after the part already matched; returns what came before it."""
        if isinstance(text, str):
            text = text.encode()
        deadline = time.monotonic() + timeout
        while text not in self.output[getattr(self, "_mark", 0):]:
            left = deadline - time.monotonic()
            if left <= 0 or not self._read(left):
                raise AssertionError("%r did not appear in %r" % (text, self.output))
        at = self.output.index(text, getattr(self, "_mark", 0))
        before = self.output[getattr(self, "_mark", 0):at]
        self._mark = at + len(text)
        return before

    def _read(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self.fd, 4096)
        except OSError:  # EIO: the other side is closed
            return False
        self.output += data
        return bool(data)

    def send(self, data):
        os.write(self.fd, data.encode() if isinstance(data, str) else data)

    def echo_is_on(self):
        return bool(termios.tcgetattr(self.fd)[3] & termios.ECHO)

    def wait(self, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self._read(0.05)
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid != 0:
                while self._read(0.05):
                    pass
                self.status = status
                return status
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        raise AssertionError("kvx did not end: %r" % self.output)

    def close(self):
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except ProcessLookupError:
                pass
        os.close(self.fd)


class TerminalPlugin(KvxTestCase):
    def terminal(self, code):
        session = Terminal(self.module(code), self.tmp)
        self.addCleanup(session.close)
        return session

    # After the dialog the script reads a line: seeing it echoed shows the terminal is sound.
    READ_A_LINE = 'io.write("line: ") io.flush() print("got", io.read())\n'

    def check_echo_back(self, session):
        session.expect("line: ")
        session.send("visible\n")
        self.assertEqual(session.expect("got\tvisible"), b"visible\r\n")

    def test_a_pin_typed_is_returned_and_never_echoed(self):
        for function, heading in (("request_pin_main", b""), ("request_pin_ds", b"Signature PIN required.\r\n")):
            with self.subTest(function=function):
                session = self.terminal('local r, pin, flag = w32.%s(3)\n'
                                        'print("result", r, #pin, pin == "1234", flag)\n' % function + self.READ_A_LINE)
                self.assertEqual(session.expect("PIN: "), heading)
                self.assertFalse(session.echo_is_on())
                session.send("1234\n")
                self.assertEqual(session.expect("result\t1\t4\ttrue\ttrue"), b"\r\n")
                self.assertTrue(session.echo_is_on())
                self.check_echo_back(session)
                self.assertEqual(session.wait(), 0)
                self.assertNotIn(b"1234", session.output)

    def test_change_and_unblock_ask_twice_for_the_new_pin(self):
        for call, heading, first_prompt in (
                ("change_pin_ds()", "Changing the PIN.", "Current PIN: "),
                ("change_pin_ds(true)", "The PIN must be changed.", "Current PIN: "),
                ("unlock_pin_ds()", "Unblocking the PIN.", "PUK: ")):
            with self.subTest(call=call):
                session = self.terminal('local r, old, new = w32.%s\n'
                                        'print("result", r, old == "11111111", new == "2222")\n' % call)
                session.expect(heading)
                session.expect(first_prompt)
                session.send("11111111\n")
                session.expect("New PIN: ")
                session.send("2222\n")
                session.expect("New PIN again: ")
                session.send("3333\n")
                session.expect("The two PINs differ.")
                session.expect("New PIN: ")
                session.send("2222\n")
                session.expect("New PIN again: ")
                session.send("2222\n")
                session.expect("result\t1\ttrue\ttrue")
                self.assertEqual(session.wait(), 0)
                for pin in (b"1111", b"2222", b"3333"):
                    self.assertNotIn(pin, session.output)

    def test_a_pin_longer_than_the_buffer_is_asked_again(self):
        session = self.terminal('local r, pin = w32.request_pin_main() print("result", r, pin)\n')
        session.expect("PIN: ")
        session.send("7" * 200 + "\n")
        session.expect("That is too long: at most 127 characters.")
        session.expect("PIN: ")
        session.send("7" * 127 + "\n")
        session.expect("result\t1\t" + "7" * 127)
        self.assertEqual(session.wait(), 0)

    def test_ctrl_c_cancels_restores_the_terminal_and_interrupts_the_script(self):
        session = self.terminal('print("caught", pcall(w32.request_pin_main))\n' + self.READ_A_LINE)
        session.expect("PIN: ")
        session.send("12")
        session.send(b"\x03")
        self.assertRegex(session.expect("interrupted!"), rb"^\r\ncaught\tfalse\t")
        self.assertTrue(session.echo_is_on())
        self.check_echo_back(session)
        self.assertEqual(session.wait(), 0)
        self.assertNotIn(b"12", session.output.replace(b"127", b""))

    def test_ctrl_c_left_to_kvx_ends_the_module_with_the_terminal_restored(self):
        session = self.terminal('w32.request_pin_main() print("not reached")\n')
        session.expect("PIN: ")
        session.send(b"\x03")
        self.assertEqual(os.waitstatus_to_exitcode(session.wait()), 130)
        self.assertIn(b"interrupted!", session.output)
        self.assertNotIn(b"not reached", session.output)
        self.assertTrue(session.echo_is_on())

    def test_a_signal_that_ends_kvx_leaves_the_terminal_restored(self):
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig):
                session = self.terminal('w32.change_pin_ds() print("not reached")\n')
                session.expect("Current PIN: ")
                session.send("99")
                time.sleep(0.1)
                self.assertFalse(session.echo_is_on())
                os.kill(session.pid, sig)
                status = session.wait()
                self.assertTrue(os.WIFSIGNALED(status) and os.WTERMSIG(status) == sig, status)
                self.assertTrue(session.echo_is_on())
                self.assertNotIn(b"not reached", session.output)

    def test_signals_that_come_together_are_all_passed_on(self):
        # Held while kvx is stopped, SIGHUP and SIGINT are delivered together on SIGCONT (the
        # lower number first): the hang-up must still end kvx, not only the Ctrl-C be seen.
        session = self.terminal('print("caught", pcall(w32.change_pin_ds)) print("still running")\n')
        session.expect("Current PIN: ")
        os.kill(session.pid, signal.SIGSTOP)
        deadline = time.monotonic() + 10
        while stopped_state(session.pid) != "T":
            self.assertLess(time.monotonic(), deadline, "kvx did not stop")
            time.sleep(0.01)
        os.kill(session.pid, signal.SIGHUP)
        os.kill(session.pid, signal.SIGINT)
        os.kill(session.pid, signal.SIGCONT)
        status = session.wait()
        self.assertTrue(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGHUP, (status, session.output))
        self.assertNotIn(b"still running", session.output)
        self.assertTrue(session.echo_is_on())

    def test_ctrl_z_and_fg_in_a_shell_ask_again_with_echo_off(self):
        # The shell puts its own mode (echo on) back while the job is stopped.
        module = self.module('local r, pin = w32.request_pin_main() print("result", r, pin == "4321")\n')
        shell = Terminal(None, self.tmp, argv=["/bin/bash", "--norc", "--noprofile", "--noediting", "-i"],
                         extra_env={"PS1": "$ ", "TERM": "dumb"})
        self.addCleanup(shell.close)
        shell.expect("$ ")
        shell.send("%s %s\n" % (KVX, module))
        shell.expect("PIN: ")
        shell.send(b"\x1a")
        shell.expect("Stopped")
        shell.expect("$ ")
        self.assertTrue(shell.echo_is_on())
        shell.send("fg\n")
        shell.expect("PIN: ")
        self.assertFalse(shell.echo_is_on())
        shell.send("4321\n")
        shell.expect("result\t1\ttrue")
        shell.send("exit\n")
        shell.wait()
        self.assertNotIn(b"4321", shell.output)

    def test_end_of_input_cancels(self):
        session = self.terminal('print("result", w32.request_pin_main())\n')
        session.expect("PIN: ")
        session.send(b"\x04")
        session.expect("result\t0")
        self.assertEqual(session.wait(), 0)
        self.assertTrue(session.echo_is_on())

    def test_without_a_terminal_every_dialog_is_cancelled(self):
        self.module('print(w32.request_plugin_valid(), w32.request_pin_main(), w32.request_pin_ds(2),\n'
                    '      w32.change_pin_ds(), w32.unlock_pin_ds())')
        for typed in (b"", b"1234\n1234\n1234\n"):
            with self.subTest(typed=typed):
                proc = subprocess.run([KVX, "m.kvx"], cwd=self.tmp, input=typed, capture_output=True,
                                      start_new_session=True, timeout=30)
                self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, b"true\t0\t0\t0\t0\n", b""))

    def test_messages_go_to_standard_error(self):
        rc, out, err = self.run_kvx(self.module('print(w32.show_message(1), w32.show_message(3), w32.show_message(-7))'),
                                    stdin=b"")
        self.assertEqual((rc, out), (0, b"1\t1\t1\n"))
        self.assertEqual(err, b"The PIN is wrong.\nPlease insert your card.\nMessage -7.\n")


class Installation(unittest.TestCase):
    def test_install_puts_the_plugin_in_kvx_own_folder_and_the_header_builds_a_plugin(self):
        with tempfile.TemporaryDirectory(prefix="kvx-install-") as prefix:
            subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix], check=True, capture_output=True)
            for path in ("bin/kvx", "lib/kvx/derururade.so", "include/kvx/plugin.h"):
                self.assertTrue(os.path.isfile(os.path.join(prefix, path)), path)
            source = os.path.join(prefix, "site_plugin.c")
            with open(source, "w") as f:
                f.write("#include <kvx/plugin.h>\n"
                        "int32_t extplg_Request(int32_t kind, char* first, int32_t first_size, char* second,\n"
                        "                       int32_t second_size, int32_t* value) { return 0; }\n"
                        "int32_t extplg_Message(int32_t code) { return code; }\n")
            cflags = subprocess.run(["pkg-config", "--cflags", "libpcsclite"], check=True, capture_output=True,
                                    text=True).stdout.split()
            for compiler, standard in (("cc", "-std=c11"), ("c++", "-std=c++17")):
                with self.subTest(compiler=compiler):
                    subprocess.run([compiler, "-x", "c" if compiler == "cc" else "c++", standard, "-Wall", "-Werror",
                                    "-Wno-unused-parameter", "-shared", "-fPIC", "-fvisibility=hidden",
                                    "-I", os.path.join(prefix, "include"), *cflags, source, "-o",
                                    os.path.join(prefix, "site.so")], check=True, capture_output=True)
                    symbols = subprocess.run(["nm", "-D", "--defined-only", os.path.join(prefix, "site.so")],
                                             check=True, capture_output=True, text=True).stdout
                    self.assertIn(" extplg_Request", symbols)
                    self.assertIn(" extplg_Message", symbols)


if __name__ == "__main__":
    unittest.main()
