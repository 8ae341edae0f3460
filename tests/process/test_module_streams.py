"""Modules named by a stream (FIFO, process substitution, /dev/stdin) are read to their end,
as cat would; folders and sockets are refused. `kvx -s` reads a FIFO too and writes PATH.enc
beside it; /dev/stdin or a process substitution cannot be sealed."""
import os
import socket
import subprocess
import threading
import unittest

from kvxtest import KVX, KvxTestCase, module_bytes

MODULE = module_bytes("print('from a stream', __argv[1])")


class Streams(KvxTestCase):
    def feed_fifo(self, name, data):
        """A FIFO whose writer comes after kvx has opened it, writing in two pieces."""
        path = os.path.join(self.tmp, name)
        os.mkfifo(path)

        def writer():
            with open(path, "wb") as f:  # blocks until kvx opens the FIFO for reading
                f.write(data[:5])
                f.flush()
                f.write(data[5:])

        thread = threading.Thread(target=writer, daemon=True)
        thread.start()
        self.addCleanup(thread.join, 10)
        return path

    def test_fifo_is_read_to_its_end(self):
        self.feed_fifo("m.kvx", MODULE + b"\n" + b"-- padding\n" * 20000)
        self.assertEqual(self.run_kvx("m.kvx", "a"), (0, b"from a stream\ta\n", b""))

    def test_process_substitution_and_dev_stdin(self):
        # What a shell gives: /dev/fd/N of a pipe, and /dev/stdin on a pipe.
        script = f'"{KVX}" <(cat m.kvx) one; cat m.kvx | "{KVX}" /dev/stdin two'
        self.write("m.kvx", MODULE)
        proc = subprocess.run(["bash", "-c", script], cwd=self.tmp, capture_output=True, timeout=60)
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr),
                         (0, b"from a stream\tone\nfrom a stream\ttwo\n", b""))

    def test_dev_null_is_an_empty_file(self):
        self.assertEqual(self.run_kvx("/dev/null"), (1, b"", b"Error: file format not recognized: /dev/null\n"
                                                        b"(a module begins with the line ABCDEF1234567890)\n"))

    def test_socket_is_refused(self):
        path = os.path.join(self.tmp, "s.kvx")
        with socket.socket(socket.AF_UNIX) as listener:
            listener.bind(path)
            listener.listen()
            self.assertEqual(self.run_kvx("s.kvx", timeout=10), (1, b"", b"Error: file not found: s.kvx\n"))
            self.assertEqual(self.run_kvx("-s", "s.kvx", timeout=10), (1, b"", b"Error: file not found: s.kvx\n"))

    def test_sealing_a_fifo(self):
        text = b"print('sealed from a fifo')\n"
        self.feed_fifo("m.lua", text)
        self.assertEqual(self.run_kvx("-s", "m.lua"), (0, b"", b""))
        self.assertEqual(self.run_kvx("m.lua.enc"), (0, b"sealed from a fifo\n", b""))


if __name__ == "__main__":
    unittest.main()
