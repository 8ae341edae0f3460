"""The w32 and modules libraries in real kvx runs: the card-data cache in registry hives and
folders, shared values between kvx processes, processes, the update launcher, file versions
and system queries, each with its log lines (a clear-text log per run)."""
import glob
import os
import re
import shutil
import stat
import subprocess
import time
import unittest

from kvxtest import (BUILD_DIR, KVX, LOG_VARIABLES, KvxTestCase, cleartext_switch, environment_without,
                     is_pcsc_loader_record, log_records, module_bytes, strace_works)

CLEARED = LOG_VARIABLES + ("QXCACHE_PATH", "QXCACHE_PERMANENT", "IS_NORVIA_AUTOIMPORTER", "KVX_REGISTRY_ROOT")
CACHE_SECTION = "[SOFTWARE\\norvia\\QXCache\\%s]"


def lua(text):
    """A Lua string literal for any text."""
    return '"' + "".join(c if c.isalnum() or c in " /._-" else "\\%03d" % ord(c) for c in text) + '"'


class W32Case(KvxTestCase):
    def setUp(self):
        super().setUp()
        self.registry = os.path.join(self.tmp, "registry")
        self.logs = os.path.join(self.tmp, "logbase")
        os.makedirs(os.path.join(self.logs, "nvlog"))
        self.work = os.path.join(self.tmp, "work")
        os.makedirs(self.work)

    def kvx(self, code, env=None, program=None, expect_ok=True):
        """Runs code in kvx (or in a copy of it at program); returns (stdout, log records)."""
        for old in glob.glob(os.path.join(self.logs, "nvlog", "*")):
            os.unlink(old)
        full_env = environment_without(CLEARED)
        full_env.update(TEMP=self.logs, SystemDrive=os.path.join(self.logs, "drive"),
                        USE_CLEARTEXT_LOG=cleartext_switch(), KVX_REGISTRY_ROOT=self.registry)
        full_env.update(env or {})
        path = os.path.join(self.work, "m.kvx")
        with open(path, "wb") as f:
            f.write(module_bytes(code))
        proc = subprocess.run([program or KVX, path], cwd=self.work, env=full_env, capture_output=True, timeout=60)
        if expect_ok:
            self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        records = [r for r in log_records(os.path.join(self.logs, "nvlog")) if not is_pcsc_loader_record(r)]
        return proc.stdout.decode("latin-1"), records

    def tree(self):
        """Every path below the test's folder but the logs and the module."""
        found = []
        for root, folders, files in os.walk(self.tmp):
            found += [os.path.join(root, n) for n in folders + files]
        return sorted(p for p in found if not p.startswith((self.logs, os.path.join(self.work, "m.kvx"))))

    def hive(self, name="HKCU"):
        path = os.path.join(self.registry, name)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read().decode("latin-1")

    def write_hive(self, text, name="HKCU"):
        os.makedirs(self.registry, exist_ok=True)
        with open(os.path.join(self.registry, name), "w") as f:
            f.write(text)

    def set_last_update(self, serial, seconds_ago):
        text = self.hive()
        section = text.index(CACHE_SECTION % serial)
        value = "%08x" % ((int(time.time()) - seconds_ago) & 0xFFFFFFFF)
        head, tail = text[:section], text[section:]
        tail = re.sub(r'"last_update"=dword:[0-9a-f]{8}', '"last_update"=dword:' + value, tail, count=1)
        self.write_hive(head + tail)


class Cache(W32Case):
    def test_registry_store_writes_reads_and_expires_per_serial(self):
        out, log = self.kvx('print(w32.cache_write("S1", "cert", "data\\0tail"), w32.cache_write("S1", "id", 42),\n'
                            '      w32.cache_read("S1", "cert"), w32.cache_read(1, "id"), w32.cache_can_use())')
        self.assertEqual(out, "true\ttrue\tdata\tnil\ttrue\n")
        self.assertIn('reg_cache_write: szSerial="S1", szID="cert", szData="data", szFSPath="<null>"', log)
        self.assertIn("reg_cache_write: lRes=0x0", log)
        self.assertEqual(log.count("reg_cache_read: lRes=0x0"), 1)
        self.assertIn("reg_cache_read: lRes=0x2", log)
        text = self.hive()
        self.assertIn(CACHE_SECTION % "S1" + '\n"cert"=sz:"data\\x00tail"\n"last_update"=dword:', text)
        self.assertEqual(os.stat(os.path.join(self.registry, "HKCU")).st_mode & 0o777, 0o600)

        self.set_last_update("S1", 599)
        out, _ = self.kvx('print(w32.cache_read("S1", "id"))')
        self.assertEqual(out, "42\n")
        self.set_last_update("S1", 601)
        for permanent in ('w32.cache_read("S1", "id", true)', 'w32.cache_read("S1", "id", 0)'):
            out, _ = self.kvx("print(%s)" % permanent)
            self.assertEqual(out, "42\n")
        out, log = self.kvx('print(w32.cache_read("S1", "id"))', env={"QXCACHE_PERMANENT": ""})
        self.assertEqual(out, "42\n")
        self.assertIn("reg_cache_read: env QXCACHE_PERMANENT set", log)
        self.assertIn(CACHE_SECTION % "S1", self.hive())
        out, _ = self.kvx('print(w32.cache_read("S1", "id", false))')
        self.assertEqual(out, "nil\n")
        self.assertNotIn(CACHE_SECTION % "S1", self.hive(), "expiry deletes the whole serial")

    def test_registry_entries_without_last_update_never_expire(self):
        self.write_hive('[software\\NORVIA\\qxcache\\S2]\n"Name"=sz:"old"\n')
        out, _ = self.kvx('print(w32.cache_read("s2", "NAME"))')
        self.assertEqual(out, "old\n")

    def test_every_cache_change_is_one_rewrite_of_the_hive(self):
        """A value and its serial's last_update are written together: one rename over the hive per
        change, so a crash leaves the old value or the new one with its time."""
        if not strace_works():
            self.skipTest("strace cannot trace here")
        self.kvx('w32.cache_write("S0", "seed", "x")')
        trace = os.path.join(self.tmp, "trace")
        changes = ['w32.cache_write("S1", "cert", "new serial")', 'w32.cache_write("S1", "cert", "other data")',
                   'w32.cache_write("S1", "cert")', 'w32.cache_write("S1")']
        for change in changes:
            path = os.path.join(self.work, "m.kvx")
            with open(path, "wb") as f:
                f.write(module_bytes("assert(%s)" % change))
            env = environment_without(CLEARED)
            # LeakSanitizer cannot run under a tracer.
            env.update(KVX_REGISTRY_ROOT=self.registry, ASAN_OPTIONS="detect_leaks=0")
            proc = subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e", "trace=rename,renameat,renameat2", KVX,
                                   path], env=env, capture_output=True, timeout=60)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            with open(trace) as f:
                renames = [line for line in f if '/HKCU"' in line and "= 0" in line]
            self.assertEqual(len(renames), 1, "%s: %s" % (change, renames))
        text = self.hive()
        self.assertIn(CACHE_SECTION % "S0", text)
        self.assertNotIn(CACHE_SECTION % "S1", text)

    def test_registry_store_deletes_values_and_clears_serials(self):
        out, log = self.kvx('w32.cache_write("S3", "a", "1") w32.cache_write("S3", "b", "2")\n'
                            'print(w32.cache_write("S3", "a"), w32.cache_read("S3", "a"), w32.cache_read("S3", "b"))\n'
                            'print(w32.cache_write("S3", "missing", nil))\n'
                            'print(w32.cache_write("S3"), w32.cache_read("S3", "b"), w32.cache_write("S3"))')
        self.assertEqual(out, "true\tnil\t2\ntrue\ntrue\tnil\ttrue\n")
        self.assertNotIn("S3", self.hive())
        self.assertIn("reg_cache_write: lRes=0x2", log)

    def test_file_store_keeps_bytes_whole_and_expires_per_file(self):
        folder = os.path.join(self.tmp, "cache")
        code = ('print(w32.cache_write("S1", "cert", "a\\0b", "%KVX_T_CACHE%"), w32.cache_write("S1", "other", "x", "%KVX_T_CACHE%"))\n'
                'print(w32.cache_read("S1", "cert", nil, "%KVX_T_CACHE%") == "a\\0b")')
        out, log = self.kvx(code, env={"KVX_T_CACHE": folder})
        self.assertEqual(out, "true\ttrue\ntrue\n")
        entry = os.path.join(folder, "S1")
        with open(os.path.join(entry, "cert"), "rb") as f:
            self.assertEqual(f.read(), b"a\0b")
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(entry, "cert")).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(entry).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        self.assertIsNone(self.hive(), "the registry is not touched")

        env = {"QXCACHE_PATH": folder}
        subprocess.run(["touch", "-d", "@%d" % (time.time() - 599), os.path.join(entry, "cert")], check=True)
        out, log = self.kvx('print(w32.cache_read("S1", "cert") == "a\\0b")', env=env)
        self.assertEqual(out, "true\n")
        self.assertIn("reg_cache_read: env QXCACHE_PATH=\"%s\"" % folder, log)
        subprocess.run(["touch", "-d", "@%d" % (time.time() - 601), os.path.join(entry, "cert"),
                        os.path.join(entry, "other")], check=True)
        out, _ = self.kvx('print(w32.cache_read("S1", "cert", 1) == "a\\0b")', env=env)
        self.assertEqual(out, "true\n")
        out, _ = self.kvx('print(w32.cache_read("S1", "cert"))', env=env)
        self.assertEqual(out, "nil\n")
        self.assertEqual(os.listdir(entry), ["other"], "expiry deletes only that file")
        out, _ = self.kvx('print(w32.cache_read("S1", "other"))', env=env)
        self.assertEqual(out, "nil\n")
        self.assertFalse(os.path.exists(entry), "an entry folder left empty is removed")

    def test_file_store_deletes_and_clears_with_false(self):
        folder = os.path.join(self.tmp, "cache")
        env = {"QXCACHE_PATH": folder}
        out, log = self.kvx('print(w32.cache_write("S1", "a", "1"), w32.cache_write("S1", "b", "2"))\n'
                            'print(w32.cache_write("S1", "a", nil), w32.cache_read("S1", "a"), w32.cache_read("S1", "b"))\n'
                            'print(w32.cache_write("S1"), w32.cache_read("S1", "b"))', env=env)
        self.assertEqual(out, "true\ttrue\nfalse\tnil\t2\nfalse\tnil\n")
        self.assertIn('reg_cache_write: env QXCACHE_PATH="%s"' % folder, log)
        self.assertIn('reg_cache_write: clearing cache path: "%s/S1"' % folder, log)
        self.assertEqual(os.listdir(folder), [])

    def test_names_that_are_not_one_component_are_refused(self):
        folder = os.path.join(self.tmp, "cache")
        os.makedirs(os.path.join(folder, "deep"))
        before = self.tree()
        bad = ["", ".", "..", "../x", "a/b", "a\\b", "a\0b", "/"]
        for store, folder_arg in (("registry", "nil"), ("files", lua(os.path.join(folder, "deep")))):
            for name in bad:
                with self.subTest(store=store, name=name):
                    code = ('print(w32.cache_write({bad}, "n", "d", {f}), w32.cache_write("s", {bad}, "d", {f}),\n'
                            '      w32.cache_write({bad}, nil, nil, {f}), w32.cache_read({bad}, "n", true, {f}),\n'
                            '      w32.cache_read("s", {bad}, true, {f}))').format(bad=lua(name), f=folder_arg)
                    out, log = self.kvx(code)
                    self.assertEqual(out, "false\tfalse\tfalse\tnil\tnil\n")
                    self.assertEqual(sum(1 for r in log if r.startswith("reg_cache_write: refused, not a single name: ")), 3)
                    self.assertEqual(sum(1 for r in log if r.startswith("reg_cache_read: refused, not a single name: ")), 2)
                    self.assertIsNone(self.hive())
                    self.assertEqual(self.tree(), before)

    def test_clearing_removes_a_planted_link_without_following_it(self):
        folder = os.path.join(self.tmp, "cache")
        outside = os.path.join(self.tmp, "outside")
        os.makedirs(os.path.join(outside, "sub"))
        with open(os.path.join(outside, "sub", "keep"), "w") as f:
            f.write("keep")
        out, _ = self.kvx('print(w32.cache_write("S1", "a", "1", %s))' % lua(folder))
        os.symlink(outside, os.path.join(folder, "S1", "planted"))
        os.symlink(outside, os.path.join(folder, "S2"))
        link = os.path.join(self.tmp, "link")
        os.symlink(outside, link)
        out, _ = self.kvx('print(w32.cache_write("S1", nil, nil, {f}), w32.cache_write("S2", nil, nil, {f}))\n'
                          'print(w32.rmdir({l} .. "/"))'.format(f=lua(folder), l=lua(link)))
        self.assertEqual(out, "false\tfalse\ntrue\n")
        self.assertEqual(os.listdir(folder), [])
        self.assertFalse(os.path.lexists(link))
        self.assertTrue(os.path.exists(os.path.join(outside, "sub", "keep")))

    def test_an_unparsable_hive_is_reported_and_left_as_it_is(self):
        broken = '[SOFTWARE\\norvia\\QXCache\\S1]\n"a"=sz:"1"\n"b"=binary:00\n'
        self.write_hive(broken)
        out, log = self.kvx('print(w32.cache_read("S1", "a"), w32.cache_write("S1", "a", "2"), w32.cache_write("S1"))')
        self.assertEqual(out, "nil\tfalse\tfalse\n")
        problem = ('registry: the hive "%s" cannot be read, line 3: "unknown value type (sz, expand_sz or dword)"; '
                   "it is left as it is" % os.path.join(self.registry, "HKCU"))
        self.assertIn(problem, log)
        self.assertIn("reg_cache_read: lRes=0x3f1", log)
        self.assertEqual(self.hive(), broken)


class SharedMemory(W32Case):
    def test_two_processes_share_one_value_while_they_hold_it(self):
        name = "kvx-test/share-%d" % os.getpid()
        other = self.write("other.kvx", module_bytes(
            'local h = w32.shm_open(%s)\n'
            'if w32.shm_read_dword(h) ~= 42 then os.exit(3) end\n'
            'w32.shm_write_dword(h, -1)\n' % lua(name)))
        out, log = self.kvx(
            'local h = w32.shm_open({n})\n'
            'print(w32.shm_read_dword(h), w32.shm_write_dword(h, 42))\n'
            'print(w32.create_process(os.getenv("KVX_BIN") .. " " .. {o}, nil, true))\n'
            'print(w32.shm_read_dword(h))\n'
            'w32.shm_close(h)\n'
            'local again = w32.shm_open({n})\n'
            'print(again ~= h, w32.shm_read_dword(again), w32.shm_can_use())'.format(n=lua(name), o=lua(other)),
            env={"KVX_BIN": KVX})
        self.assertEqual(out, "0\ttrue\n0\n4294967295\ntrue\t0\ttrue\n")
        self.assertEqual(log[:3], ["shm_open(): opening with special security DACL",
                                   "CreateFileMapping_my(): using CreateFileMapping()",
                                   "SetObjectToLowIntegrity(): SetSecurityInfo RES=0x32"])
        self.assertIn("MapViewOfFile_my(): using MapViewOfFile()", log)
        self.assertIn("shm_close(): closing hMapping=0x4", log)
        self.assertFalse(os.path.exists("/dev/shm/" + name.replace("/", "_")), "the last holder removes the name")

    def test_numbers_kvx_did_not_hand_out_fail_like_invalid_handles(self):
        out, log = self.kvx(
            'local a, b = w32.shm_open(), w32.shm_open(nil)\n'
            'print(w32.shm_write_dword(a, 7), w32.shm_read_dword(a), w32.shm_read_dword(b))\n'
            'w32.shm_close(a)\n'
            'print(w32.shm_read_dword(a), w32.shm_write_dword(12345, 1), w32.shm_read_dword(-4), w32.shm_read_dword(2^40))\n'
            'print(w32.shm_close(0), w32.shm_close("x"), w32.shm_close(3))\n'
            'print(pcall(function() return w32.shm_read_dword("x") end))\n'
            'print(pcall(function() return w32.shm_write_dword(a) end))')
        lines = out.split("\n")
        self.assertEqual(lines[:3], ["true\t7\t0", "nil\tfalse\tnil\tnil", "nil\tnil"])
        self.assertIn("bad argument #1 to 'shm_read_dword' (number expected, got string)", lines[3])
        self.assertIn("bad argument #2 to 'shm_write_dword' (number expected, got no value)", lines[4])
        self.assertEqual(log.count("shm_read_dword(): MapViewOfFile_my error=0x9"), 3)
        self.assertEqual(log.count("shm_write_dword(): MapViewOfFile_my error=0x9"), 1)
        self.assertIn("shm_close(): closing hMapping=0x0", log)


class Processes(W32Case):
    def test_exit_codes_signals_and_the_childs_folder(self):
        sub = os.path.join(self.tmp, "child folder")
        os.makedirs(sub)
        out, _ = self.kvx(
            'print(w32.create_process(\'sh -c "exit 7"\', nil, true), w32.create_process(\'sh -c "exit 7"\'))\n'
            'print(w32.create_process(\'sh -c "kill -KILL $$"\', nil, 1), w32.create_process("no-such-program-kvx", nil, true))\n'
            'print(w32.create_process(\'sh -c "pwd > out.txt"\', %s, true))' % lua(sub))
        self.assertEqual(out, "7\t-1\n137\t-1\n0\n")
        with open(os.path.join(sub, "out.txt")) as f:
            self.assertEqual(f.read(), sub + "\n")
        self.assertFalse(os.path.exists(os.path.join(self.work, "out.txt")))


class Updater(W32Case):
    def card_module(self):
        path = os.path.join(self.tmp, "NORVCM.so")
        shutil.copy2(KVX, path)
        return path

    def wait_for(self, path):
        for _ in range(100):
            if os.path.exists(path) and os.path.getsize(path) > 0:
                with open(path) as f:
                    return f.read()
            time.sleep(0.05)
        self.fail("the update command did not run")

    def test_outside_the_card_module_nothing_starts(self):
        out, log = self.kvx('print(w32.is_execute_update_process()) w32.execute_update("a", "b")',
                            env={"IS_NORVIA_AUTOIMPORTER": "1"})
        self.assertEqual(out, "false\n")
        self.assertEqual(log, ["is_wupd_cardmod()", "is_wupd_cardmod(): iRes=0",
                               "is_execute_update_process(): not is_wupd_cardmod or not IS_NORVIA_AUTOIMPORTER",
                               'execute_update(): entry: "a", "b"', "is_wupd_cardmod()", "is_wupd_cardmod(): iRes=0",
                               "execute_update(): diabled: not is_wupd_cardmod or not IS_NORVIA_AUTOIMPORTER"])
        out, log = self.kvx('print(w32.is_execute_update_process())', program=self.card_module())
        self.assertEqual(out, "false\n")
        self.assertIn("is_wupd_cardmod(): iRes=1", log)

    def test_default_command_line_fails_to_start_unreported(self):
        module = self.card_module()
        out, log = self.kvx('print(w32.is_execute_update_process()) w32.execute_update("one", "two") print("after")',
                            env={"IS_NORVIA_AUTOIMPORTER": ""}, program=module)
        self.assertEqual(out, "true\nafter\n")
        command = '"/usr/lib/rundll32.exe" "%s",Update "one" "two"' % module
        self.assertEqual(log[-1], 'execute_update(): running fist update "%s"' % command)

    def test_md_run_replaces_the_command_and_the_arguments(self):
        module = self.card_module()
        ran = os.path.join(self.work, "ran.txt")
        cases = [
            ("sz", 'sh -c \\"echo plain $0 > ran.txt\\"', "plain sh\n", []),
            ("expand_sz", 'sh -c \\"echo %KVX_T_WORD% > ran.txt\\"', "expanded\n",
             ["execute_update(): md_run is REG_EXPAND_SZ",
              'execute_update(): md_run expanded to: "sh -c "echo expanded > ran.txt""']),
        ]
        for kind, command, content, lines in cases:
            with self.subTest(kind=kind):
                if os.path.exists(ran):
                    os.unlink(ran)
                self.write_hive('[SOFTWARE\\norvia\\devuradar]\n"md_run"=%s:"%s"\n"md_disable"=dword:0\n' % (kind, command),
                                "HKLM")
                self.write_hive('[Software\\Norvia\\DevuRadar]\n"MD_CU_DISABLE"=dword:00000000\n')
                out, log = self.kvx('w32.execute_update("one", "two")', program=module,
                                    env={"IS_NORVIA_AUTOIMPORTER": "1", "KVX_T_WORD": "expanded"})
                self.assertEqual(self.wait_for(ran), content)
                start = log.index('execute_update(): entry: "one", "two"')
                self.assertEqual(log[start + 3:], ['execute_update(): md_run set: "%s"' % command.replace("\\", "")] + lines)

    def test_disabled_by_the_user_or_the_machine(self):
        module = self.card_module()
        ran = os.path.join(self.work, "ran.txt")
        cases = [
            ("user", "00000001", "00000000",
             "execute_update(): check disabled by current user disabled registry: md_cu_disable=1"),
            ("machine", "00000000", "00000002",
             "execute_update(): check disabled by local machine registry: md_disable=2"),
        ]
        for name, user, machine, line in cases:
            with self.subTest(name=name):
                self.write_hive('[SOFTWARE\\norvia\\devuradar]\n"md_cu_disable"=dword:%s\n' % user)
                self.write_hive('[SOFTWARE\\norvia\\devuradar]\n"md_disable"=dword:%s\n'
                                '"md_run"=sz:"sh -c \\"echo x > ran.txt\\""\n' % machine, "HKLM")
                out, log = self.kvx('w32.execute_update("one", "two")', program=module,
                                    env={"IS_NORVIA_AUTOIMPORTER": "1"})
                self.assertEqual(log[-1], line)
                self.assertFalse(any("md_run" in r or "running" in r for r in log))
        time.sleep(0.2)
        self.assertFalse(os.path.exists(ran))


class SystemQueries(W32Case):
    def test_file_versions_from_the_version_note(self):
        with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
            version = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=([\d.]+)$", f.read(), re.M).group(1)
        words = "\t".join((version.split(".") + ["0"] * 4)[:4])
        libc = subprocess.run(["ldd", "/bin/sh"], capture_output=True, text=True).stdout
        libc = re.search(r"(/\S*libc\.so\.6)", libc).group(1)
        out, _ = self.kvx(
            'print(w32.GetFileVersion({k}))\n'
            'print(w32.GetFileVersionString({k}), w32.GetFileVersionString({k}, "FileDescription"),'
            ' w32.GetFileVersionString({k}, "NoSuchName"))\n'
            'print(w32.GetFileVersion({c}))\n'
            'print(w32.GetFileVersionString({c}), w32.GetFileVersion("/no/such/file"),'
            ' w32.GetFileVersionString("/no/such/file"))'.format(k=lua(KVX), c=lua(libc)))
        self.assertEqual(out, words + "\nkvx\tkvx console script host\tnil\n0\t0\t0\t0\nnil\tnil\tnil\n")

    def test_rmdir_of_an_empty_path_removes_nothing(self):
        # An empty path names no folder (a C string that starts with a zero byte is empty too),
        # not the current one.
        with open(os.path.join(self.work, "keep"), "w") as f:
            f.write("keep")
        out, _ = self.kvx('print(w32.rmdir(""), w32.rmdir("\\0x"))')
        self.assertEqual(out, "true\ttrue\n")
        self.assertTrue(os.path.exists(os.path.join(self.work, "keep")))

    def test_os_version_bitness_and_cpr_mode(self):
        numbers = [int(n) for n in re.findall(r"\d+", os.uname().release)[:2]] + [0, 0]
        major, minor = numbers[:2]
        enabled = major > 6
        out, log = self.kvx('print(w32.get_os_version()) print(w32.is_64bit(), w32.cpr_mode_enabled())')
        self.assertEqual(out, "%d\t%d\ntrue\t%s\n" % (major, minor, "true" if enabled else "false"))
        self.assertEqual(log, ["is_64bit(): entry...", "is_64bit(): res: 1", "cpr_mode_enabled(): entry...",
                               'cpr_mode_enabled(): %d.%d ("%s")' % (major, minor, os.uname().release),
                               "cpr_mode_enabled(): res: %d" % enabled])

    def test_folders_and_paths(self):
        out, _ = self.kvx(
            'print(w32.mkdir("made\\\\a/b\\\\c\\\\"))\n'
            'print(w32.rmdir("made/a/"), w32.rmdir("no/such/folder"))\n'
            'print(modules.modulepath() == modules.exepath(), modules.exepath())\n'
            'print(modules.realpath("x/../y\\\\z"), modules.realpath(5))\n'
            'print(pcall(function() w32.mkdir() end)) print(pcall(function() modules.realpath() end))\n'
            'print(pcall(function() w32.cache_write({}) end))')
        lines = out.split("\n")
        self.assertEqual(lines[:4], ["true", "true\ttrue", "true\t" + os.path.realpath(KVX), "x/../y\\z\t5"])
        self.assertIn("bad argument #1 to 'mkdir' (string expected, got no value)", lines[4])
        self.assertIn("bad argument #1 to 'realpath' (string expected, got no value)", lines[5])
        self.assertIn("bad argument #1 to 'cache_write' (string expected, got table)", lines[6])
        self.assertEqual(os.listdir(os.path.join(self.work, "made")), [])


if __name__ == "__main__":
    unittest.main()
