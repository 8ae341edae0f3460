"""The host: command line, module files, __argv, errors and exit status."""
import os
import re
import signal
import subprocess
import termios
import time
import unittest

from kvxtest import BUILD_DIR, KVX, MARKER, KvxTestCase, build_key


def usage(program=KVX):
    return f"usage: {program} MODULE.kvx\nTry '{program} --help' for more information.\n\n".encode()


class CommandLine(KvxTestCase):
    def test_usage_forms(self):
        for args in [(), ("-s",), ("--",)]:
            with self.subTest(args=args):
                self.assertEqual(self.run_kvx(*args), (2, b"", usage()))

    def test_program_name_defaults_to_lua(self):
        self.assertEqual(self.run_kvx(argv0=""), (2, b"", usage("lua")))
        self.assertEqual(self.run_kvx(argv0="myhost"), (2, b"", usage("myhost")))

    def test_unknown_options(self):
        for word in ["-x", "-S", "-sx", "--s", "--verbose", "-e1"]:
            with self.subTest(word=word):
                self.assertEqual(self.run_kvx(word, "m.kvx"),
                                 (2, b"", f"{KVX}: unknown option {word}\n".encode() + usage()))

    def test_option_that_needs_a_word(self):
        self.assertEqual(self.run_kvx("-e"), (2, b"", f"{KVX}: missing chunk after -e\n".encode() + usage()))

    def test_double_dash_ends_the_options(self):
        self.write("-m.kvx", MARKER + b"print(__argv[1], __argv[2])")
        self.assertEqual(self.run_kvx("--", "-m.kvx", "-x", "--"), (0, b"-x\t--\n", b""))
        self.assertEqual(self.run_kvx("--", "-s"), (1, b"", b"Error: file not found: -s\n"))

    def test_words_without_a_dash_are_module_paths(self):
        self.assertEqual(self.run_kvx("s", "x"), (1, b"", b"Error: file not found: s\n"))

    def test_missing_file_is_reported_as_typed(self):
        self.assertEqual(self.run_kvx("./nope/m.kvx"),
                         (1, b"", b"Error: file not found: ./nope/m.kvx\n"))

    def test_dash_is_standard_input(self):
        self.assertEqual(self.run_kvx("-", "a", stdin=MARKER + b"\nprint(__argv[1])\nerror('x')"),
                         (1, b"a\n", f"{KVX}: stdin:3: x\nstack traceback:\n\t[C]: in function 'error'\n"
                                      f"\tstdin:3: in main chunk\n\t[C]: ?\n".encode()))

    def test_help_names_every_form_on_standard_output(self):
        rc, out, err = self.run_kvx("--help")
        self.assertEqual((rc, err), (0, b""))
        text = out.decode()
        for form in ["MODULE [ARG ...]", "-s FILE", "-e CHUNK [ARG ...]", "-i", "--version", "--",
                     "TEMP", "TMPDIR", "LOCALAPPDATA", "SystemDrive", "USE_CLEARTEXT_LOG", "QXCACHE_PATH",
                     "QXCACHE_PERMANENT", "KVX_REGISTRY_ROOT", "XDG_CONFIG_HOME", "HOME", "LD_LIBRARY_PATH",
                     "KVX_SIMREADER_CARD", "IS_NORVIA_AUTOIMPORTER", "man kvx"]:
            self.assertIn(form, text)
        self.assertTrue(text.startswith(f"usage: {KVX} MODULE [ARG ...]"), text)
        self.assertEqual(self.run_kvx("-h"), (0, out, b""))

    def test_help_into_a_closed_output_fails(self):
        proc = subprocess.run(f"{KVX} --help >&-", shell=True, capture_output=True)
        self.assertEqual(proc.returncode, 1)


class Version(KvxTestCase):
    KEYS = ["KVX_MODULE_KEY", "KVX_MODULE_MAC_KEY", "KVX_LOG_KEY", "KVX_PCSC_HANDSHAKE_KEY", "KVX_SM_KEY_20",
            "KVX_SM_KEY_21", "KVX_SM_KEY_10", "KVX_SM_KEY_DEFAULT"]

    @staticmethod
    def check_value(key):
        """What a key ceremony prints: the first three bytes of 3DES over eight zero bytes (OpenSSL)."""
        return subprocess.run(["openssl", "enc", "-des-ede3", "-nopad", "-K", key.hex()], input=bytes(8),
                              capture_output=True, check=True).stdout[:3].hex().upper()

    def test_version_and_the_build_settings(self):
        rc, out, err = self.run_kvx("--version")
        self.assertEqual((rc, err), (0, b""))
        with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
            cache = f.read()
        version = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", cache, re.M).group(1)
        sanitized = re.search(r"^KVX_SANITIZE:BOOL=ON$", cache, re.M) is not None
        static = re.search(r"^KVX_STATIC_RUNTIME:BOOL=ON$", cache, re.M) is not None and not sanitized
        expected = [f"kvx {version}"]
        expected += [f"{name} check value: {self.check_value(build_key(name))}" for name in self.KEYS]
        expected += [f"KVX_LOG_SALT: {build_key('KVX_LOG_SALT').hex().upper()}",
                     f"KVX_STATIC_RUNTIME: {'ON' if static else 'OFF'}"]
        self.assertEqual(out.decode().splitlines(), expected)

    def test_no_key_is_printed(self):
        out = self.run_kvx("--version")[1].decode().upper()
        for name in self.KEYS + ["KVX_LOG_IV"]:
            key = build_key(name).hex().upper()
            for start in range(0, len(key) - 6, 2):
                self.assertNotIn(key[start:start + 8], out, name)


class ExitStatus(KvxTestCase):
    """Every row of the command's status table but Ctrl-C (below) and memory (OutOfMemory)."""

    def test_status_table(self):
        from test_sealed_module import HEADER
        cases = [
            ("ran to its end", MARKER + b"print('ok')", 0),
            ("os.exit(n)", MARKER + b"os.exit(7)", 7),
            ("os.exit(0) after output", MARKER + b"io.write('x') os.exit(0)", 0),
            ("not a module", b"print('no marker')\n", 1),
            ("corrupted sealed file", HEADER + b"\x01" * 12, 1),
            ("syntax error", MARKER + b"x = = 1", 1),
            ("run-time error", MARKER + b"error('no')", 1),
            ("error without a message", MARKER + b"error({})", 1),
            ("error inside pcall is the module's", MARKER + b"pcall(error, 'x')", 0),
        ]
        for name, data, status in cases:
            with self.subTest(name):
                self.write("m.kvx", data)
                self.assertEqual(self.run_kvx("m.kvx")[0], status)
        self.assertEqual(self.run_kvx("missing.kvx")[0], 1)
        self.assertEqual(self.run_kvx()[0], 2)
        self.assertEqual(self.run_kvx("-q")[0], 2)

    def test_a_failed_check_stops_a_shell_chain(self):
        self.module("error('card check failed')")
        proc = subprocess.run(f"{KVX} m.kvx && echo deployed", shell=True, cwd=self.tmp, capture_output=True)
        self.assertEqual((proc.returncode, proc.stdout), (1, b""))


class ChunkOption(KvxTestCase):
    def test_chunk_runs_with_every_library_and_arguments(self):
        self.assertEqual(self.run_kvx("-e", "print(type(pcsc), type(curl), bin.b64enc('abc'), "
                                            "#__argv, __argv[1], __argv[2])", "a", "-b"),
                         (0, b"table\ttable\tYWJj\t2\ta\t-b\n", b""))

    def test_errors_and_statuses_as_for_a_module(self):
        cases = [
            ("error('no')", 1, f"{KVX}: (command line):1: no\nstack traceback:"),
            ("x = = 1", 1, f"{KVX}: (command line):1: unexpected symbol near '='\n"),
            ("os.exit(4)", 4, ""),
            ("", 0, ""),
        ]
        for chunk, status, message in cases:
            with self.subTest(chunk):
                rc, out, err = self.run_kvx("-e", chunk)
                self.assertEqual(rc, status)
                self.assertTrue(err.decode().startswith(message), err)
                self.assertEqual(bool(err), bool(message))

    def test_chunk_takes_no_marker(self):
        self.assertEqual(self.run_kvx("-e", "ABCDEF1234567890"),
                         (1, b"", f"{KVX}: (command line):1: '=' expected near '<eof>'\n".encode()))


class InteractiveSession(KvxTestCase):
    def test_piped_session(self):
        session = (b"1 + 1\n"
                   b"x = 5\n"
                   b"x, 'two'\n"
                   b"=x * 2\n"
                   b"for i = 1, 2 do\n"
                   b"  print('line', i)\n"
                   b"end\n"
                   b"error('mistake')\n"
                   b"local = 1\n"
                   b"print(#__argv, __argv[1], type(sm), type(p11wrap))\n"
                   b"nil\n"
                   b"print('last')")
        rc, out, err = self.run_kvx("-i", "arg", stdin=session)
        self.assertEqual(rc, 0)
        self.assertEqual(out, b"2\n5\ttwo\n10\nline\t1\nline\t2\n1\targ\ttable\ttable\nnil\nlast\n")
        self.assertEqual(err, f"{KVX}: stdin:1: mistake\nstack traceback:\n\t[C]: in function 'error'\n"
                              f"\tstdin:1: in main chunk\n\t[C]: ?\n"
                              f"{KVX}: stdin:1: '<name>' expected near '='\n".encode())

        # Lines read on while an expression or a statement is still open: the output as a pattern.
        cases = [
            (b"=1 +\n2", rb"3\n", b""),
            (b"string.format('%d',\n5)", rb"5\n", b""),
            (b"={1,\n2}", rb"table: 0x[0-9a-f]+\n", b""),
            (b"t = {\n1,\n2}\nprint(#t)", rb"2\n", b""),
            (b"=1 +\n+\nprint('next')", rb"next\n", b"stdin:2: unexpected symbol near '+'\n"),
        ]
        for session, out, err in cases:
            with self.subTest(session):
                rc, got_out, got_err = self.run_kvx("-i", stdin=session)
                self.assertEqual(rc, 0)
                self.assertRegex(got_out, b"\\A" + out + b"\\Z")
                self.assertEqual(got_err, f"{KVX}: ".encode() + err if err else b"")

    def test_end_of_input_inside_a_statement(self):
        self.assertEqual(self.run_kvx("-i", stdin=b"print(1)\nfor i = 1, 2 do\n"),
                         (0, b"1\n", f"{KVX}: stdin:1: 'end' expected near '<eof>'\n".encode()))

    def test_empty_input_and_exit(self):
        self.assertEqual(self.run_kvx("-i", stdin=b""), (0, b"", b""))
        self.assertEqual(self.run_kvx("-i", stdin=b"local _ = io.write('bye')\nos.exit(3)\nprint('not reached')\n"),
                         (3, b"bye", b""))

    def test_session_on_a_terminal(self):
        libedit = os.path.realpath("/usr/lib/x86_64-linux-gnu/libedit.so.2")
        cases = [("with line editing", [KVX, "-i"])]
        if subprocess.run(["unshare", "-rm", "true"], capture_output=True).returncode == 0:
            # libedit covered by an empty file in a mount namespace of kvx's own: plain lines.
            empty = self.write("empty", b"")
            cases.append(("without libedit", ["unshare", "-rm", "sh", "-c",
                                              'mount --bind "%s" "%s" && exec "$@"' % (empty, libedit), "sh",
                                              KVX, "-i"]))
        for name, command in cases:
            with self.subTest(name):
                self.check_terminal_session(command, editing=name == "with line editing")

    def check_terminal_session(self, command, editing):
        import pty
        import select
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.chdir(self.tmp)
                os.execvp(command[0], command)
            finally:
                os._exit(127)
        seen = b""
        start = 0

        def until(text):
            """Waits for text in what kvx wrote since the last text waited for."""
            nonlocal seen, start
            deadline = time.monotonic() + 30
            while text not in seen[start:]:
                ready, _, _ = select.select([fd], [], [], max(0, deadline - time.monotonic()))
                if not ready:
                    self.fail(f"no {text!r} in {seen!r}")
                try:
                    seen += os.read(fd, 4096)
                except OSError:
                    self.fail(f"no {text!r} in {seen!r}")
            start = seen.index(text, start) + len(text)

        def prompted(prompt):
            """Waits for the prompt and, with line editing, for the editor to read keys itself.

            libedit shows the prompt before it leaves the terminal's line mode: a key typed in
            between is the terminal's (echoed twice, and Ctrl-D reaches the editor as a NUL)."""
            until(prompt)
            deadline = time.monotonic() + 30
            while editing and termios.tcgetattr(fd)[3] & termios.ICANON:
                self.assertLess(time.monotonic(), deadline, f"the editor kept line mode after {seen!r}")
                time.sleep(0.001)
        try:
            # Each line only once kvx prompts for it, as a person types.
            prompted(b"> ")
            with open(f"/proc/{pid}/maps") as f:
                self.assertEqual("libedit" in f.read(), editing)
            os.write(fd, b"6 * 7\r")
            until(b"42")
            prompted(b"> ")
            os.write(fd, b"for i = 1, 1 do\r")
            prompted(b">> ")
            os.write(fd, b"print('in' .. 'side') end\r")
            until(b"inside")
            prompted(b"> ")
            os.write(fd, b"\x04")  # end of input
            deadline = time.monotonic() + 30
            while True:
                ended, status = os.waitpid(pid, os.WNOHANG)
                if ended:
                    pid = None
                    break
                self.assertLess(time.monotonic(), deadline, f"the session did not end: {seen!r}")
                time.sleep(0.05)
        finally:
            if pid is not None:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            os.close(fd)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)


class ExecutableModules(KvxTestCase):
    def test_module_with_a_hash_bang_line_runs_by_its_own_name(self):
        path = self.write("check-card", b"#!/usr/bin/env kvx\n" + MARKER +
                          b"\nprint('args', ...)\nprint(__argv[1])\nlocal function f() error('card said no') end\nf()\n")
        os.chmod(path, 0o755)
        bin_dir = os.path.join(self.tmp, "bin")
        os.mkdir(bin_dir)
        os.symlink(os.path.realpath(KVX), os.path.join(bin_dir, "kvx"))
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])
        proc = subprocess.run(["./check-card", "reader1"], cwd=self.tmp, env=env, capture_output=True)
        self.assertEqual((proc.returncode, proc.stdout), (1, b"args\nreader1\n"))
        self.assertEqual(proc.stderr.decode().split("\n")[:5], [
            "kvx: ./check-card:5: card said no", "stack traceback:", "\t[C]: in function 'error'",
            "\t./check-card:5: in function 'f'", "\t./check-card:6: in main chunk"])

    def test_hash_bang_line_cases(self):
        cases = [
            ("marker on the second line", b"#!/usr/bin/env kvx\n" + MARKER + b"print(1)", 0, b"1\n", b""),
            ("only the hash-bang line and the marker", b"#!kvx\n" + MARKER, 0, b"", b""),
            ("marker not on the second line", b"#!/usr/bin/env kvx\n\n" + MARKER + b"print(1)", 1, b"",
             b"Error: file format not recognized: m.kvx\n(a module begins with the line ABCDEF1234567890)\n"),
            ("no line end after the hash-bang", b"#!/usr/bin/env kvx " + MARKER, 1, b"",
             b"Error: file format not recognized: m.kvx\n(a module begins with the line ABCDEF1234567890)\n"),
            ("a hash-bang line is Lua nowhere else", MARKER + b"\n#!x\n", 1, b"",
             f"{KVX}: m.kvx:2: unexpected symbol near '#'\n".encode()),
        ]
        for name, data, status, out, err in cases:
            with self.subTest(name):
                self.write("m.kvx", data)
                self.assertEqual(self.run_kvx("m.kvx"), (status, out, err))

    def test_precompiled_chunk_behind_a_hash_bang_line(self):
        self.write("c.lua", "print('compiled')\nerror('at four')\n\n\n")
        subprocess.run(["luac5.1", "-o", "c.out", "c.lua"], cwd=self.tmp, check=True)
        with open(os.path.join(self.tmp, "c.out"), "rb") as f:
            self.write("m.kvx", b"#!/usr/bin/env kvx\n" + MARKER + f.read())
        rc, out, err = self.run_kvx("m.kvx")
        self.assertEqual((rc, out), (1, b"compiled\n"))
        self.assertTrue(err.startswith(f"{KVX}: c.lua:2: at four\n".encode()), err)


class ModuleFiles(KvxTestCase):
    def test_unrecognised_files(self):
        cases = {
            "empty": b"",
            "15 bytes of marker": MARKER[:15],
            "16 bytes, no marker": b"ABCDEF123456789X",
            "23 bytes, no marker": b"x" * 23,
            "plain lua": b"print('hello from a plain file')\n",
        }
        for name, data in cases.items():
            with self.subTest(name):
                self.write("f.kvx", data)
                self.assertEqual(self.run_kvx("f.kvx"),
                                 (1, b"", b"Error: file format not recognized: f.kvx\n"
                                          b"(a module begins with the line ABCDEF1234567890)\n"))

    def test_files_that_are_not_text_get_no_hint(self):
        for name, data in {"zero bytes": b"\0" * 40, "precompiled chunk": b"\x1bLuaQ\0\1\4\x08\4\x08\0",
                           "an image": b"\x89PNG\r\n\x1a\n"}.items():
            with self.subTest(name):
                self.write("f.kvx", data)
                self.assertEqual(self.run_kvx("f.kvx"), (1, b"", b"Error: file format not recognized: f.kvx\n"))

    def test_a_folder_is_not_a_module(self):
        os.mkdir(os.path.join(self.tmp, "d"))
        self.assertEqual(self.run_kvx("d"), (1, b"", b"Error: file not found: d\n"))

    def test_marker_only_runs_an_empty_chunk(self):
        self.write("m.kvx", MARKER)
        self.assertEqual(self.run_kvx("m.kvx"), (0, b"", b""))

    def test_marker_and_code(self):
        self.write("m.kvx", MARKER + b"print('hi')")
        self.assertEqual(self.run_kvx("m.kvx"), (0, b"hi\n", b""))

    def test_module_file_stays_open_while_it_runs(self):
        # The shell's parent is kvx itself.
        self.module("local p = io.popen('ls -l /proc/$PPID/fd') io.write(p:read('*a')) p:close()")
        rc, out, err = self.run_kvx("m.kvx")
        self.assertEqual((rc, err), (0, b""))
        self.assertIn(os.path.join(self.tmp, "m.kvx").encode(), out)

    def test_code_starts_on_line_two(self):
        self.module("error('here')")
        rc, out, err = self.run_kvx("m.kvx")
        self.assertTrue(err.startswith(f'{KVX}: m.kvx:2: here\n'.encode()), err)


class Arguments(KvxTestCase):
    DUMP = ("local n = 0 for k, v in pairs(__argv) do n = n + 1 end "
            "print(n, __argv[1], __argv[2], __argv[3], __argv[0])")

    def test_argv_holds_the_words_after_the_module(self):
        self.assertRuns(self.DUMP, "a", "b", stdout="2\ta\tb\tnil\tnil\n")

    def test_no_arguments_give_an_empty_table(self):
        self.assertRuns(self.DUMP, stdout="0\tnil\tnil\tnil\tnil\n")

    def test_argument_that_looks_like_an_option(self):
        self.assertRuns("print(__argv[1], __argv[2])", "-s", "", stdout="-s\t\n")


class Errors(KvxTestCase):
    def test_runtime_error_has_prefix_and_traceback(self):
        rc, out, err = self.run_code("local function f() error('boom') end\nf()")
        self.assertEqual(rc, 1)
        self.assertEqual(err.decode(), f"{KVX}: m.kvx:2: boom\nstack traceback:\n\t[C]: in function 'error'\n"
                                       "\tm.kvx:2: in function 'f'\n\tm.kvx:3: in main chunk\n\t[C]: ?\n")

    def test_positions_name_the_file_as_given(self):
        os.mkdir(os.path.join(self.tmp, "sub"))
        self.write("sub/m.kvx", MARKER + b"\n\nerror('card said no')")
        for path in ["sub/m.kvx", "./sub/m.kvx", os.path.join(self.tmp, "sub", "m.kvx")]:
            with self.subTest(path):
                rc, out, err = self.run_kvx(path)
                self.assertTrue(err.startswith(f"{KVX}: {path}:3: card said no\n".encode()), err)

    def test_error_with_table_value(self):
        self.assertEqual(self.run_code("error({})"), (1, b"", f"{KVX}: (error with no message)\n".encode()))

    def test_message_with_zero_bytes_is_printed_whole(self):
        rc, out, err = self.run_code("error('before\\0after')")
        self.assertEqual((rc, out), (1, b""))
        self.assertTrue(err.startswith(f'{KVX}: m.kvx:2: before\0after\nstack traceback:\n'.encode()), err)

    def test_error_with_number_value(self):
        self.write("m.kvx", MARKER + b"error(42)")
        rc, out, err = self.run_kvx("m.kvx")
        self.assertEqual(rc, 1)
        self.assertTrue(err.startswith(f'{KVX}: m.kvx:1: 42\nstack traceback:'.encode()), err)

    def test_syntax_error_runs_nothing(self):
        path = self.module("print('ran')\nlocal x = = 1\n")
        rc, out, err = self.run_kvx("./m.kvx")
        self.assertEqual((rc, out, err), (1, b"", f"{KVX}: ./m.kvx:3: unexpected symbol near '='\n".encode()))

    def test_os_exit_sets_status(self):
        self.assertEqual(self.run_code("io.write('x') os.exit(3)"), (3, b"x", b""))


class StandardLibraries(KvxTestCase):
    def test_lua50_compatibility_globals(self):
        self.assertRuns("print(type(loadlib), type(_TRACEBACK), type(os.time), type(io.write), "
                        "type(string.format), type(table.insert), type(math.floor), type(debug.getinfo))",
                        stdout="function\tfunction\tfunction\tfunction\tfunction\tfunction\tfunction\tfunction\n")

    def test_traceback_is_debug_traceback(self):
        self.assertRuns("print(_TRACEBACK == debug.traceback, loadlib == package.loadlib)",
                        stdout="true\ttrue\n")

    def test_loadlib_names_the_file_and_the_reason(self):
        self.write("text.so", "not a library\n" * 100)
        self.assertRuns("print(loadlib(__argv[1] .. '/missing.so', 'f'))\nprint(loadlib(__argv[1] .. '/text.so', 'f'))",
                        self.tmp, stdout=f"nil\t{self.tmp}/missing.so: cannot open shared object file: No such file or "
                                         f"directory\topen\nnil\t{self.tmp}/text.so: invalid ELF header\topen\n")

    def test_loadlib_c_module_runs_on_kvx_interpreter(self):
        # The module leaves every Lua symbol to kvx (linked into it, or shared): it loads, and
        # its error reaches the script as any other.
        path = os.environ["KVX_LUA_C_MODULE"]
        self.assertRuns("local open = assert(loadlib(%r, 'luaopen_c_module'))\n"
                        "open()\n"
                        "print(c_module.twice(21), pcall(c_module.fail))" % path,
                        stdout="42\tfalse\tfailed in C with 7\n")


@unittest.skipIf(os.environ.get("KVX_SANITIZED") == "1",
                 "the sanitizers' allocator cannot be replaced by a preloaded one")
class OutOfMemory(KvxTestCase):
    """kvx preloaded with a realloc that refuses new blocks after a given number."""

    def run_starved(self, after, argv0=None):
        env = {"LD_PRELOAD": os.environ["KVX_ALLOC_FAULT"], "KVX_FAIL_NEW_ALLOCATIONS_AFTER": str(after)}
        self.module("print('ran')")
        return self.run_kvx("m.kvx", env=env, argv0=argv0)

    def test_state_that_cannot_be_created(self):
        self.assertEqual(self.run_starved(0),
                         (1, b"", f"{KVX}: cannot create state: not enough memory\n".encode()))
        self.assertEqual(self.run_starved(0, argv0=""),
                         (1, b"", b": cannot create state: not enough memory\n"))

    def test_memory_exhausted_while_opening_the_libraries(self):
        # Enough for the state (and the few blocks libraries take before main), too little
        # for opening every library: small blocks come from 32 KiB slabs, so about 75 new
        # blocks are needed in all.
        for after in [10, 40]:
            with self.subTest(after=after):
                self.assertEqual(self.run_starved(after), (1, b"", f"{KVX}: not enough memory\n".encode()))

    def test_plenty_of_memory_runs_the_module(self):
        self.assertEqual(self.run_starved(1000000), (0, b"ran\n", b""))


class Interrupt(KvxTestCase):
    def test_ctrl_c_interrupts_the_module(self):
        self.module("io.write('started\\n') io.flush()\nwhile true do end\n")
        proc = subprocess.Popen([KVX, "m.kvx"], cwd=self.tmp, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        try:
            self.assertEqual(proc.stdout.readline(), b"started\n")
            time.sleep(0.1)
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
        self.assertEqual(proc.returncode, 130)
        self.assertEqual(err, f"{KVX}: interrupted!\nstack traceback:\n\tm.kvx:3: in main chunk\n\t[C]: ?\n".encode())
        self.assertIn(b"stack traceback:", err)

    def test_ctrl_c_in_a_session_ends_the_statement_not_the_session(self):
        proc = subprocess.Popen([KVX, "-i"], cwd=self.tmp, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        try:
            proc.stdin.write(b"io.write('started\\n') io.flush() while true do end\n")
            proc.stdin.flush()
            self.assertEqual(proc.stdout.readline(), b"started\n")
            time.sleep(0.1)
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(b"print('after')\n", timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
        self.assertEqual((proc.returncode, out), (0, b"after\n"))
        self.assertTrue(err.startswith(f"{KVX}: interrupted!\nstack traceback:\n".encode()), err)

    def test_second_ctrl_c_ends_the_process(self):
        # Blocked in a read, the module reaches no hook: only the default action ends it.
        self.module("io.write('started\\n') io.flush()\nio.read()\n")
        proc = subprocess.Popen([KVX, "m.kvx"], cwd=self.tmp, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self.assertEqual(proc.stdout.readline(), b"started\n")
            time.sleep(0.1)
            proc.send_signal(signal.SIGINT)
            time.sleep(0.2)
            self.assertIsNone(proc.poll(), "the first Ctrl-C only marks the module")
            proc.send_signal(signal.SIGINT)
            proc.wait(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.stdin.close()
            proc.stdout.close()
            proc.stderr.close()
        self.assertEqual(proc.returncode, -signal.SIGINT)


if __name__ == "__main__":
    unittest.main()
