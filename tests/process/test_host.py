"""The host: command line, module files, __argv, errors and exit status."""
import os
import signal
import subprocess
import time
import unittest

from kvxtest import KVX, MARKER, KvxTestCase


class CommandLine(KvxTestCase):
    def test_usage_forms(self):
        usage = f"usage: {KVX} MODULE.kvx\n\n".encode()
        for args in [(), ("-s",)]:
            with self.subTest(args=args):
                self.assertEqual(self.run_kvx(*args), (0, b"", usage))

    def test_program_name_defaults_to_lua(self):
        self.assertEqual(self.run_kvx(argv0=""), (0, b"", b"usage: lua MODULE.kvx\n\n"))
        self.assertEqual(self.run_kvx(argv0="myhost"), (0, b"", b"usage: myhost MODULE.kvx\n\n"))

    def test_words_resembling_the_seal_option_are_module_paths(self):
        for word in ["-S", "-sx", "--s", "s"]:
            with self.subTest(word=word):
                self.assertEqual(self.run_kvx(word, "x"),
                                 (0, b"", f"Error: file not found: {word}\n".encode()))

    def test_missing_file_is_reported_as_typed(self):
        self.assertEqual(self.run_kvx("./nope/m.kvx"),
                         (0, b"", b"Error: file not found: ./nope/m.kvx\n"))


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
                                 (0, b"", b"Error: file format not recognized: f.kvx\n"))

    def test_a_folder_is_not_a_module(self):
        os.mkdir(os.path.join(self.tmp, "d"))
        self.assertEqual(self.run_kvx("d"), (0, b"", b"Error: file not found: d\n"))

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
        self.assertTrue(err.startswith(f'{KVX}: [string "m.kvx"]:2: here\n'.encode()), err)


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
        self.assertEqual(rc, 0)
        text = err.decode()
        self.assertTrue(text.startswith(f'{KVX}: [string "m.kvx"]:2: boom\nstack traceback:\n'), text)
        self.assertTrue(text.endswith("\n"))

    def test_error_with_table_value(self):
        self.assertEqual(self.run_code("error({})"), (0, b"", f"{KVX}: (error with no message)\n".encode()))

    def test_message_with_zero_bytes_is_printed_whole(self):
        rc, out, err = self.run_code("error('before\\0after')")
        self.assertEqual((rc, out), (0, b""))
        self.assertTrue(err.startswith(f'{KVX}: [string "m.kvx"]:2: before\0after\nstack traceback:\n'.encode()), err)

    def test_error_with_number_value(self):
        self.write("m.kvx", MARKER + b"error(42)")
        rc, out, err = self.run_kvx("m.kvx")
        self.assertEqual(rc, 0)
        self.assertTrue(err.startswith(f'{KVX}: [string "m.kvx"]:1: 42\nstack traceback:'.encode()), err)

    def test_syntax_error_runs_nothing(self):
        path = self.module("print('ran')\nlocal x = = 1\n")
        rc, out, err = self.run_kvx("./m.kvx")
        self.assertEqual((rc, out), (0, b""))
        self.assertTrue(err.startswith(f"{KVX}: [string \"./m.kvx\"]:3: ".encode()), err)
        self.assertNotIn(b"stack traceback", err)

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
        self.assertEqual(proc.returncode, 0)
        self.assertTrue(err.startswith(f"{KVX}: ".encode()), err)
        self.assertIn(b"interrupted!", err)
        self.assertIn(b"stack traceback:", err)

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
