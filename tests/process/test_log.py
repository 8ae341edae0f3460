"""The log file of a real kvx run: location, name, header, cipher stream, start record,
records of the log library, the clear-text switch, and when the file is tried (a folder made
during the run, one open per record). OpenSSL's command line deciphers."""
import os
import re
import subprocess
import time
import unittest

from kvxtest import (BUILD_DIR, KVX, LOG_VARIABLES, KvxTestCase, build_key, cleartext_switch, decipher_log,
                     environment_without, is_pcsc_loader_record, module_bytes, strace_works)

NAME = re.compile(r"^kvx\.(\d\d)_(\d\d)-(\d\d)_(\d\d)_(\d\d)\.pid([0-9A-F]{8})\.log\.bin$")
PREFIX = rb"\[(\d{4,}),(\d{8,})\] "


SALT, SWITCH = build_key("KVX_LOG_SALT"), cleartext_switch()


def project_version():
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
        version = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=([\d.]+)$", f.read(), re.M).group(1)
    return ".".join("%04d" % int(p) for p in (version.split(".") + ["0"] * 4)[:4])


def os_version_line():
    release = os.uname().release
    numbers = [int(n) for n in re.findall(r"\d+", release)[:3]] + [0, 0, 0]
    return "OS Version: ver:%d.%02d, build:0x%08X platform-id:0, CSDVersion:'%s'\n" % (
        numbers[0], numbers[1], numbers[2], release)


class LogFile(KvxTestCase):
    def run_logged(self, code, env=None):
        """Runs kvx with only the given log variables set; returns its stdout."""
        full_env = environment_without(LOG_VARIABLES)
        # The last choice must be a drive of ours, never the machine's /nvlog.
        full_env["SystemDrive"] = os.path.join(self.tmp, "drive")
        full_env.update(env or {})
        self.write("m.kvx", module_bytes(code))
        proc = subprocess.run([KVX, "m.kvx"], cwd=self.tmp, env=full_env, capture_output=True, timeout=60)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        return proc.stdout

    def folder(self, *parts):
        path = os.path.join(self.tmp, *parts)
        os.makedirs(path)
        return path

    def only_log(self):
        files = self.log_files()
        self.assertEqual(len(files), 1, files)
        with open(files[0], "rb") as f:
            return files[0], f.read()

    def test_new_file_is_header_start_record_and_records_in_one_stream(self):
        nvlog = self.folder("nvlog")
        out = self.run_logged(
            'print(log.canlog())\n'
            'log.error("50%% done") log.warning("%d") log.info("x")\n'
            'log.output("hello", 1, nil, true)\n'
            'log.output("a\\0b", "c")\n'
            'log.output()\n'
            'local plain = tostring\n'
            'tostring = function(v) return "<" .. type(v) .. ">" end\n'
            'log.output(2, "x")\n'
            'tostring = plain\n', env={"TEMP": self.tmp})
        self.assertEqual(out, b"true\n")
        path, data = self.only_log()
        self.assertEqual(os.path.dirname(path), nvlog)
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        name = NAME.match(os.path.basename(path))
        self.assertIsNotNone(name, path)
        month, day, hour, minute, second, pid_hex = name.groups()
        pid = int(pid_hex, 16)

        self.assertEqual(data[:16], b"Salted__" + SALT)
        self.assertNotIn(b"Log file", data)
        body = decipher_log(data[16:])
        kvx = os.path.realpath(KVX)
        version = project_version()
        start = (f"Log file initialized...Process: '{kvx}' id={pid}({pid:08X})\n"
                 f"Version: {version}\n"
                 "FileDescription: kvx console script host\n"
                 "ProductName: kvx\n"
                 f"Module: '{kvx}'\n"
                 f"Version: {version}\n"
                 f"Current Folder: '{os.path.realpath(self.tmp)}'\n"
                 f"Date: {month}-{day} {hour}.{minute}.{second}\n" + os_version_line()).encode()
        self.assertEqual(body[:len(start)], start)
        tail = body[len(start):]
        self.assertTrue(tail.endswith(b"\n"))
        records = [re.fullmatch(PREFIX + rb"(.*)", line) for line in tail[:-1].split(b"\n")]
        self.assertNotIn(None, records, tail)
        records = [r.groups() for r in records if not is_pcsc_loader_record(r.group(3))]
        self.assertEqual([r[2] for r in records], [b"hello\t1\tnil\ttrue", b"a", b"", b"<number>\t<string>"])
        self.assertEqual({int(r[0]) for r in records}, {pid}, "the main thread's id is the process id")
        times = [int(r[1]) for r in records]
        self.assertEqual(times, sorted(times))

    def test_base_folder_choice(self):
        cases = [
            ("Low before TEMP", ["t/Low/nvlog", "t/nvlog", "l/nvlog"], {"TEMP": "t", "LOCALAPPDATA": "l"},
             "t/Low/nvlog"),
            ("LOCALAPPDATA before TEMP", ["t/nvlog", "l/nvlog"], {"TEMP": "t", "LOCALAPPDATA": "l"}, "l/nvlog"),
            ("TEMP", ["t/nvlog", "drive/nvlog"], {"TEMP": "t", "LOCALAPPDATA": "l"}, "t/nvlog"),
            ("LOCALAPPDATA without TEMP", ["l/nvlog", "drive/nvlog"], {"LOCALAPPDATA": "l"}, "l/nvlog"),
            ("SystemDrive last", ["drive/nvlog", "t/Low"], {"TEMP": "t", "LOCALAPPDATA": "l"}, "drive/nvlog"),
        ]
        for name, folders, env, expected in cases:
            with self.subTest(name):
                for f in folders:
                    self.folder(f)
                full = {k: os.path.join(self.tmp, v) for k, v in env.items()}
                self.assertEqual(self.run_logged('log.output("x")', env=full), b"")
                path, _ = self.only_log()
                self.assertEqual(os.path.dirname(path), os.path.join(self.tmp, expected))
                subprocess.run(["rm", "-rf", *[os.path.join(self.tmp, d) for d in ("t", "l", "drive")]], check=True)

    def test_without_a_log_folder_nothing_is_written(self):
        self.folder("t", "Low")
        out = self.run_logged('print(log.canlog())\nlog.output("x")\n',
                              env={"TEMP": os.path.join(self.tmp, "t"), "LOCALAPPDATA": self.tmp})
        self.assertEqual(out, b"false\n")
        self.assertEqual(self.log_files(), [])
        self.assertEqual(sorted(os.listdir(self.tmp)), ["m.kvx", "t"])

    def test_clear_text_switch(self):
        cases = [(SWITCH, True), (SWITCH + "0", False), (SWITCH[:-1], False), ("", False),
                 ("%08d" % ((int(SWITCH) + 1) % 10 ** 8), False)]
        for value, clear in cases:
            with self.subTest(value=value):
                nvlog = self.folder("nvlog")
                self.run_logged('log.output("the record")', env={"TEMP": self.tmp, "USE_CLEARTEXT_LOG": value})
                _, data = self.only_log()
                self.assertEqual(data[:16], b"Salted__" + SALT)
                body = data[16:] if clear else decipher_log(data[16:])
                self.assertTrue(body.startswith(b"Log file initialized...Process: '"), body[:40])
                self.assertRegex(body, PREFIX + rb"the record\n$")
                self.assertEqual(b"the record" in data, clear)
                subprocess.run(["rm", "-rf", nvlog], check=True)


    def test_folder_made_during_the_run_switches_logging_on(self):
        temp = self.folder("t")
        nvlog = os.path.join(temp, "nvlog")
        out = self.run_logged(
            'print(log.canlog())\n'
            'log.output("before the folder")\n'
            'assert(os.execute("mkdir ' + nvlog + '") == 0)\n'
            'local start, on = os.time(), false\n'
            'repeat on = log.canlog() until on or os.difftime(os.time(), start) > 5\n'
            'print(on)\n'
            'log.output("after the folder")\n',
            env={"TEMP": temp})
        self.assertEqual(out, b"false\ntrue\n")
        path, data = self.only_log()
        self.assertEqual(os.path.dirname(path), nvlog)
        body = decipher_log(data[16:])
        self.assertTrue(body.startswith(b"Log file initialized...Process: '"), body[:40])
        self.assertRegex(body, PREFIX + rb"after the folder\n$")
        self.assertNotIn(b"before the folder", body)

    @unittest.skipUnless(strace_works(), "strace cannot trace here")
    def test_records_open_the_log_once_and_a_missing_folder_rarely(self):
        records = 40
        code = 'for i = 1, %d do log.output("record", i) local c = md.sha256() c:update("x") c:final() end\n' % records

        def log_opens(env):
            trace = os.path.join(self.tmp, "trace")
            full_env = {k: v for k, v in os.environ.items() if k not in ("TEMP", "LOCALAPPDATA", "SystemDrive")}
            full_env.update(env)
            # LeakSanitizer cannot run under a tracer.
            full_env["ASAN_OPTIONS"] = (full_env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
            self.write("m.kvx", module_bytes(code))
            started = time.monotonic()
            proc = subprocess.run(["strace", "-f", "-e", "trace=open,openat", "-o", trace, KVX, "m.kvx"],
                                  cwd=self.tmp, env=full_env, capture_output=True, timeout=120)
            seconds = time.monotonic() - started
            self.assertEqual((proc.returncode, proc.stderr), (0, b""))
            with open(trace) as f:
                opens = [line for line in f if re.search(r'open(at)?\(.*"[^"]*/nvlog/', line)]
            os.remove(trace)
            return len(opens), seconds

        drive = self.folder("drive")
        # Switched off: the first record tries, then about one try a second.
        opens, seconds = log_opens({"TEMP": self.tmp, "SystemDrive": drive})
        self.assertLessEqual(opens, 2 * (2 + int(seconds)))
        # Switched on: each of the records (and two per digest) is one open, plus the creation.
        self.folder("nvlog")
        opens, _ = log_opens({"TEMP": self.tmp, "SystemDrive": drive})
        _, data = self.only_log()
        text = decipher_log(data[16:])
        # The PC/SC loader's records at start-up are opens of their own.
        loader = sum(is_pcsc_loader_record(re.sub(PREFIX, b"", line)) for line in text.split(b"\n"))
        self.assertLessEqual(opens, 3 * records + 3 + loader)
        self.assertRegex(text, PREFIX + rb"record\t%d\n" % records)


if __name__ == "__main__":
    unittest.main()
