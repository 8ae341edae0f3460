"""Which nvlog folder takes the log when the base folders are shared places such as /tmp: only
a real folder owned by kvx's effective user or by root, not writable by group or others unless
sticky. Every other folder is passed over as if it were missing, and the records are lost rather
than written where another user can reach them. TEMP stands for ${TMPDIR:-/tmp} when unset."""
import os
import re
import shutil
import subprocess
import unittest

from kvxtest import KVX, LOG_VARIABLES, KvxTestCase, environment_without, module_bytes, strace_works

OTHER_USER = 4242  # no account needed: only the numbers count
KVX_USER = 4343


@unittest.skipUnless(os.geteuid() == 0, "needs root to give folders to other users")
class LogFolderRule(KvxTestCase):
    def setUp(self):
        super().setUp()
        # Other users run kvx below this folder: a copy of kvx they can reach, a module they
        # can read.
        os.chmod(self.tmp, 0o755)
        self.kvx = os.path.join(self.tmp, "bin", "kvx")
        os.makedirs(os.path.dirname(self.kvx))
        shutil.copy(KVX, self.kvx)
        self.module_path = self.module('print(log.canlog())\nlog.output("the record")\n')
        os.chmod(self.module_path, 0o644)

    def folder(self, name, mode=0o755, owner=0):
        path = os.path.join(self.tmp, name)
        os.makedirs(path, exist_ok=True)
        os.chmod(path, mode)  # past the umask
        os.chown(path, owner, owner)
        return path

    def run_logged(self, env, user=None):
        """Runs kvx with only the given log variables; returns what log.canlog() said."""
        full_env = environment_without(LOG_VARIABLES + ("TMPDIR",))
        full_env.update(env)
        argv = [self.kvx, self.module_path]
        if user is not None:
            argv = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"] + argv
        proc = subprocess.run(argv, cwd=self.tmp, env=full_env, capture_output=True, timeout=60)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        return proc.stdout == b"true\n"

    def assert_refused(self, env, user=None):
        self.assertFalse(self.run_logged(env, user))
        self.assertEqual(self.log_files(), [])

    def test_a_link_named_nvlog_is_refused(self):
        # Even to a folder that would itself be accepted.
        target = self.folder("real", 0o700)
        temp = self.folder("temp")
        os.symlink(target, os.path.join(temp, "nvlog"))
        self.assert_refused({"TEMP": temp})

    def test_a_folder_of_another_user_is_refused(self):
        temp = self.folder("temp")
        self.folder("temp/nvlog", 0o700, OTHER_USER)
        self.assert_refused({"TEMP": temp})

    def test_a_group_or_world_writable_folder_is_refused(self):
        temp = self.folder("temp")
        for mode in (0o770, 0o707):
            with self.subTest(oct(mode)):
                self.folder("temp/nvlog", mode)
                self.assert_refused({"TEMP": temp})

    def test_a_sticky_folder_of_another_user_is_refused(self):
        # The /tmp case: another user made a world-writable sticky nvlog before kvx's user did.
        temp = self.folder("temp", 0o1777)
        self.folder("temp/nvlog", 0o1777, OTHER_USER)
        self.assert_refused({"TEMP": temp}, user=KVX_USER)

    def test_folders_that_no_other_user_controls_are_used(self):
        temp = self.folder("temp", 0o1777)
        nvlog = os.path.join(temp, "nvlog")
        for name, mode, owner in [("the user's own, private", 0o700, KVX_USER),
                                  ("the user's own, sticky and shared", 0o1777, KVX_USER),
                                  ("the user's own, readable by others", 0o755, KVX_USER),
                                  ("root's, sticky and shared", 0o1777, 0)]:
            with self.subTest(name):
                self.folder("temp/nvlog", mode, owner)
                self.assertTrue(self.run_logged({"TEMP": temp}, user=KVX_USER))
                (path,) = self.log_files()
                self.assertEqual(os.path.dirname(path), nvlog)
                self.assertEqual((os.stat(path).st_uid, os.stat(path).st_mode & 0o777), (KVX_USER, 0o600))
                shutil.rmtree(nvlog)

    def test_a_refused_folder_counts_as_missing_and_the_search_goes_on(self):
        temp = self.folder("temp")
        local = self.folder("local")
        self.folder("temp/Low/nvlog", 0o777)
        self.folder("local/nvlog", 0o700)
        self.assertTrue(self.run_logged({"TEMP": temp, "LOCALAPPDATA": local}))
        (path,) = self.log_files()
        self.assertEqual(os.path.dirname(path), os.path.join(local, "nvlog"))

    def test_tmpdir_stands_for_an_unset_temp(self):
        tmpdir = self.folder("tmpdir")
        self.folder("tmpdir/nvlog", 0o700)
        for name, env in [("unset", {}), ("empty", {"TEMP": ""})]:
            with self.subTest(name):
                self.assertTrue(self.run_logged(dict(env, TMPDIR=tmpdir)))
                (path,) = self.log_files()
                self.assertEqual(os.path.dirname(path), os.path.join(tmpdir, "nvlog"))
                os.remove(path)

    @unittest.skipUnless(strace_works(), "strace cannot trace here")
    def test_the_root_folder_is_never_tried(self):
        # Nothing set at all (not even SystemDrive, so no Windows-like fallback to the root).
        trace = os.path.join(self.tmp, "trace")
        env = environment_without(LOG_VARIABLES + ("TMPDIR",))
        env["TMPDIR"] = os.path.join(self.tmp, "no-tmp")
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
        proc = subprocess.run(["strace", "-f", "-e", "trace=file", "-o", trace, self.kvx, self.module_path],
                              cwd=self.tmp, env=env, capture_output=True, timeout=120)
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, b"false\n", b""))
        with open(trace) as f:
            tried = [line for line in f if re.search(r'"[^"]*nvlog', line)]
        self.assertTrue(tried)
        self.assertEqual([line for line in tried if '"/nvlog' in line], [])


if __name__ == "__main__":
    unittest.main()
