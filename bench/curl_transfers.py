#!/usr/bin/python3
"""HTTP transfers: kvx's curl library next to pycurl, both on the same libcurl against one nginx
on loopback, in the same run. 1000 small GETs on one object, then one 64 MiB download through a
write callback. Each figure is the best wall time of whole runs (kvx or python3 started for
it), the two taken in turn; the run of a program that only creates its transfer object is
subtracted as well, for the ratio of the transfers alone.

    python3 bench/curl_transfers.py BUILD_DIR
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROUNDS = 11
MARKER = b"ABCDEF1234567890\n"

KVX_GETS = r'''
local c = curl.new()
c:setopt(curl.OPT_URL, TARGET)
c:setopt(curl.OPT_WRITEFUNCTION, function(_, s) return #s end)
for i = 1, 1000 do assert(c:perform()) end
c:close()
'''
PY_GETS = r'''
import pycurl
c = pycurl.Curl()
c.setopt(pycurl.URL, TARGET)
c.setopt(pycurl.WRITEFUNCTION, lambda s: len(s))
for i in range(1000):
    c.perform()
c.close()
'''
KVX_DOWNLOAD = r'''
local c = curl.new()
local n = 0
c:setopt(curl.OPT_URL, TARGET)
c:setopt(curl.OPT_WRITEFUNCTION, function(_, s) n = n + #s; return #s end)
assert(c:perform())
assert(n == 64 * 1024 * 1024)
c:close()
'''
PY_DOWNLOAD = r'''
import pycurl
n = 0
def write(data):
    global n
    n += len(data)
c = pycurl.Curl()
c.setopt(pycurl.URL, TARGET)
c.setopt(pycurl.WRITEFUNCTION, write)
c.perform()
assert n == 64 * 1024 * 1024
c.close()
'''
KVX_START = 'local c = curl.new()\nc:close()\n'
KVX_NO_CURL = 'local x = 1\n'
PY_START = 'import pycurl\nc = pycurl.Curl()\nc.close()\n'


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nginx(folder):
    port = free_port()
    config = os.path.join(folder, "nginx.conf")
    with open(config, "w") as f:
        f.write("""daemon off; master_process off; worker_processes 1;
pid %(d)s/nginx.pid; error_log %(d)s/error.log;
events { worker_connections 64; }
http {
  access_log off; keepalive_requests 100000; keepalive_timeout 60s;
  client_body_temp_path %(d)s/body; proxy_temp_path %(d)s/proxy; fastcgi_temp_path %(d)s/fcgi;
  uwsgi_temp_path %(d)s/uwsgi; scgi_temp_path %(d)s/scgi;
  server { listen 127.0.0.1:%(p)d; root %(d)s/www; }
}
""" % {"d": folder, "p": port})
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    process = subprocess.Popen([nginx, "-c", config, "-p", folder], stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return process, port
        except OSError:
            time.sleep(0.05)
    process.kill()
    raise SystemExit("nginx did not start")


def best_times(commands):
    """Best wall time of each command over ROUNDS rounds, taken in turn."""
    best = [1e9] * len(commands)
    for _ in range(ROUNDS):
        for i, command in enumerate(commands):
            start = time.perf_counter()
            subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
            best[i] = min(best[i], time.perf_counter() - start)
    return best


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    kvx = os.path.join(build, "kvx")
    folder = tempfile.mkdtemp(prefix="kvx-bench-curl-")
    os.chmod(folder, 0o755)
    www = os.path.join(folder, "www")
    os.makedirs(www)
    with open(os.path.join(www, "small"), "wb") as f:
        f.write(b"hello from nginx\n")
    with open(os.path.join(www, "big"), "wb") as f:
        f.write(os.urandom(64 * 1024 * 1024))
    for name in ("small", "big"):
        os.chmod(os.path.join(www, name), 0o644)
    nginx, port = start_nginx(folder)
    try:
        def files(name, kvx_code, py_code, path):
            url = "http://127.0.0.1:%d/%s" % (port, path)
            module = os.path.join(folder, name + ".kvx")
            with open(module, "wb") as f:
                f.write(MARKER + kvx_code.replace("TARGET", repr(url)).encode())
            script = os.path.join(folder, name + ".py")
            with open(script, "w") as f:
                f.write(py_code.replace("TARGET", repr(url)))
            return [kvx, module], [sys.executable, script]

        kvx_start, py_start = files("start", KVX_START, PY_START, "small")
        kvx_idle, _ = files("idle", KVX_NO_CURL, "", "small")
        start_kvx, start_py, idle_kvx = best_times([kvx_start, py_start, kvx_idle])
        goals = {"1000 small GETs": 0.8, "64 MiB download": 1.0}
        for what, kvx_code, py_code, path in (("1000 small GETs", KVX_GETS, PY_GETS, "small"),
                                              ("64 MiB download", KVX_DOWNLOAD, PY_DOWNLOAD, "big")):
            ours, theirs = best_times(list(files(what.replace(" ", "_"), kvx_code, py_code, path)))
            print("%-16s kvx %8.1f ms   pycurl %8.1f ms   time ratio kvx/pycurl %.3f   "
                  "transfers alone %.3f   (goal at most %.1f)" % (
                      what, ours * 1e3, theirs * 1e3, ours / theirs,
                      (ours - start_kvx) / (theirs - start_py), goals[what]))
        print("start-up with a transfer object: kvx %.1f ms, python3 with pycurl %.1f ms; "
              "kvx running a module that does not use curl: %.1f ms" % (start_kvx * 1e3, start_py * 1e3, idle_kvx * 1e3))
    finally:
        nginx.kill()
        nginx.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
