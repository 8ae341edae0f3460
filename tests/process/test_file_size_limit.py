"""kvx under a file-size limit (ulimit -f): writes past it fail, nothing ends the process."""
import os
import resource
import subprocess
import unittest

from kvxtest import KVX, KvxTestCase, module_bytes

LIMIT = 64 * 1024


def limit_file_size():
    resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, LIMIT))


class FileSizeLimit(KvxTestCase):
    def run_limited(self, *args, env=None):
        full_env = {k: v for k, v in os.environ.items()
                    if k not in ("TEMP", "LOCALAPPDATA", "SystemDrive", "USE_CLEARTEXT_LOG")}
        full_env["SystemDrive"] = os.path.join(self.tmp, "drive")
        full_env.update(env or {})
        proc = subprocess.run([KVX, *args], cwd=self.tmp, env=full_env, capture_output=True,
                              timeout=60, preexec_fn=limit_file_size)
        return proc.returncode, proc.stdout, proc.stderr

    def test_log_records_past_the_limit_are_lost_and_the_module_goes_on(self):
        nvlog = os.path.join(self.tmp, "nvlog")
        os.mkdir(nvlog)
        self.write("m.kvx", module_bytes(
            "for i = 1, 2000 do log.output(string.rep('x', 100)) end\n"
            "print('after', log.canlog())\n"))
        self.assertEqual(self.run_limited("m.kvx", env={"TEMP": self.tmp}), (0, b"after\ttrue\n", b""))
        [name] = os.listdir(nvlog)
        with open(os.path.join(nvlog, name), "rb") as f:
            log = f.read()
        self.assertTrue(log.startswith(b"Salted__"))
        self.assertEqual(len(log), LIMIT)

    def test_programs_started_by_a_module_keep_the_default_action(self):
        self.write("m.kvx", module_bytes("print(os.execute('head -c 100000 /dev/zero > big'))\n"))
        # The shell reports its command ended by SIGXFSZ (128 + 25), not failing with EFBIG (1).
        self.assertEqual(self.run_limited("m.kvx")[:2], (0, b"%d\n" % ((128 + 25) << 8)))

    def test_sealing_past_the_limit_removes_its_output_and_fails(self):
        self.write("m.lua", b"-- " + b"x" * (4 * LIMIT) + b"\nprint('whole')\n")
        self.assertEqual(self.run_limited("-s", "m.lua"), (1, b"", b"Error: cannot create file: m.lua.enc\n"))
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "m.lua.enc")))


if __name__ == "__main__":
    unittest.main()
