#!/usr/bin/python3
"""HTTP transfers: kvx's curl library next to pycurl, both on the same libcurl (the one pycurl
is linked with, put beside a copy of kvx as norvcurl.so) against one nginx on loopback, in the
same run. Two workloads: a 64 MiB download through a script write function, and 1000 small
keep-alive GETs on one transfer object. The figure is the client's CPU time (user + system,
from the kernel's account of the child) of the transfers alone: a process doing MANY
transfers less one doing one, the median of ROUNDS rounds, kvx and pycurl taken in turn.

Needs Debian's nginx (/usr/sbin/nginx) and python3-pycurl for /usr/bin/python3:

    /usr/bin/python3 bench/curl_transfers.py BUILD_DIR [ROUNDS]
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

MARKER = b"ABCDEF1234567890\n"
BIG = 64 * 1024 * 1024
# The kernel counts a child's CPU time in ticks: ten transfers of difference keep that error
# small next to the transfers' own 20-45 ms.
MANY = 11
RUN_TIMEOUT = 120  # seconds for one client run; nothing here should come near it

KVX_DOWNLOAD = r'''
local c = curl.new()
local n = 0
c:setopt(curl.OPT_URL, TARGET_URL)
c:setopt(curl.OPT_WRITEFUNCTION, function(_, s) n = n + #s; return #s end)
for i = 1, tonumber(__argv[1]) do assert(c:perform()) end
assert(n == BODY_BYTES * tonumber(__argv[1]))
c:close()
'''
PY_DOWNLOAD = r'''
import sys
import pycurl
n = 0
def write(data):
    global n
    n += len(data)
c = pycurl.Curl()
c.setopt(pycurl.URL, TARGET_URL)
c.setopt(pycurl.WRITEFUNCTION, write)
for i in range(int(sys.argv[1])):
    c.perform()
assert n == BODY_BYTES * int(sys.argv[1])
c.close()
'''
KVX_GETS = r'''
local c = curl.new()
local n = 0
c:setopt(curl.OPT_URL, TARGET_URL)
c:setopt(curl.OPT_WRITEFUNCTION, function(_, s) n = n + #s; return #s end)
for i = 1, 1000 * tonumber(__argv[1]) do assert(c:perform()) end
assert(n == BODY_BYTES * 1000 * tonumber(__argv[1]))
assert(c:getinfo(curl.INFO_NUM_CONNECTS) == 0, "keep-alive")
c:close()
'''
PY_GETS = r'''
import sys
import pycurl
n = 0
def write(data):
    global n
    n += len(data)
c = pycurl.Curl()
c.setopt(pycurl.URL, TARGET_URL)
c.setopt(pycurl.WRITEFUNCTION, write)
for i in range(1000 * int(sys.argv[1])):
    c.perform()
assert n == BODY_BYTES * 1000 * int(sys.argv[1])
assert c.getinfo(pycurl.NUM_CONNECTS) == 0, "keep-alive"
c.close()
'''
SMALL = b"hello from nginx\n"
# kvx's transfer objects receive 128 KiB at a time where libcurl's default is 16 KiB (the
# write function still gets at most 16 KiB a call); pycurl given the same size shows how much
# of the figure that is.
PY_DOWNLOAD_SAME_BUFFER = PY_DOWNLOAD.replace("c.setopt(pycurl.URL", "c.setopt(pycurl.BUFFERSIZE, 131072)\nc.setopt(pycurl.URL")
WORKLOADS = (  # name, kvx code, pycurl code, file, size, goal for kvx / pycurl (None: for information)
    ("64 MiB download", KVX_DOWNLOAD, PY_DOWNLOAD, "big", BIG, 1.0),
    ("1000 small GETs", KVX_GETS, PY_GETS, "small", len(SMALL), 0.9),
    ("64 MiB, pycurl with a 128 KiB receive buffer", KVX_DOWNLOAD, PY_DOWNLOAD_SAME_BUFFER, "big", BIG, None),
)


def need(condition, what):
    if not condition:
        raise SystemExit("curl_transfers: needs " + what)


def pycurl_libcurl():
    """The path of the libcurl that /usr/bin/python3's pycurl is linked with."""
    probe = "import pycurl\nprint([l.split()[-1] for l in open('/proc/self/maps') if 'libcurl' in l][0])\n"
    result = subprocess.run(["/usr/bin/python3", "-c", probe], capture_output=True, text=True)
    need(result.returncode == 0, "python3-pycurl for /usr/bin/python3 (apt-get install python3-pycurl)")
    return result.stdout.strip()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nginx(folder):
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    need(os.access(nginx, os.X_OK), "Debian's nginx (apt-get install nginx)")
    port = free_port()
    config = os.path.join(folder, "nginx.conf")
    with open(config, "w") as f:
        f.write("""daemon off; master_process off; worker_processes 1;
pid %(d)s/nginx.pid; error_log %(d)s/error.log;
events { worker_connections 64; }
http {
  access_log off; keepalive_requests 1000000; keepalive_timeout 60s;
  client_body_temp_path %(d)s/body; proxy_temp_path %(d)s/proxy; fastcgi_temp_path %(d)s/fcgi;
  uwsgi_temp_path %(d)s/uwsgi; scgi_temp_path %(d)s/scgi;
  server { listen 127.0.0.1:%(p)d; root %(d)s/www; }
}
""" % {"d": folder, "p": port})
    process = subprocess.Popen([nginx, "-c", config, "-p", folder], stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return process, port
        except OSError:
            time.sleep(0.05)
    process.kill()
    raise SystemExit("curl_transfers: nginx did not start")


def client_cpu(command):
    """User + system CPU seconds and wall seconds of one run of command."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    deadline = time.monotonic() + RUN_TIMEOUT
    while True:
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() > deadline:
            process.kill()
            raise SystemExit("curl_transfers: %s took too long" % command)
        time.sleep(0.002)
    if status != 0:
        raise SystemExit("curl_transfers: %s failed" % command)
    return usage.ru_utime + usage.ru_stime, time.perf_counter() - start


def median(values):
    values = sorted(values)
    middle = len(values) // 2
    return values[middle] if len(values) % 2 else (values[middle - 1] + values[middle]) / 2


def transfers_alone(commands, rounds):
    """For each command: (CPU, wall) of one transfer, a run of MANY transfers less a run of
    one, the median over the rounds. The runs of a round are taken in turn, the order reversed
    every other round, so that a busy moment of the machine, or being first, falls on both."""
    per_round = [[] for _ in commands]
    for r in range(rounds):
        order = list(range(len(commands)))
        if r % 2:
            order.reverse()
        ones = {i: client_cpu(commands[i] + ["1"]) for i in order}
        manys = {i: client_cpu(commands[i] + [str(MANY)]) for i in order}
        for i in order:
            one, many = ones[i], manys[i]
            per_round[i].append(((many[0] - one[0]) / (MANY - 1), (many[1] - one[1]) / (MANY - 1)))
    return [(median([r[0] for r in runs]), median([r[1] for r in runs])) for runs in per_round]


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    # Nine rounds moved the download's figure by a tenth from one run to the next on a shared
    # machine; 21 keep it within a few hundredths.
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 21
    libcurl = pycurl_libcurl()
    folder = tempfile.mkdtemp(prefix="kvx-bench-curl-")
    os.chmod(folder, 0o755)
    # kvx takes norvcurl.so from its own folder first: there it is pycurl's libcurl.
    kvx = os.path.join(folder, "bin", "kvx")
    os.makedirs(os.path.dirname(kvx))
    shutil.copy2(os.path.join(build, "kvx"), kvx)
    os.symlink(libcurl, os.path.join(folder, "bin", "norvcurl.so"))
    www = os.path.join(folder, "www")
    os.makedirs(www)
    with open(os.path.join(www, "small"), "wb") as f:
        f.write(SMALL)
    with open(os.path.join(www, "big"), "wb") as f:
        f.write(os.urandom(BIG))
    for name in ("small", "big"):
        os.chmod(os.path.join(www, name), 0o644)
    nginx, port = start_nginx(folder)
    try:
        print("libcurl of both: %s; client CPU (user + system) of one transfer, %d transfers less one, "
              "median of %d rounds" % (libcurl, MANY, rounds))
        for what, kvx_code, py_code, path, size, goal in WORKLOADS:
            url = "http://127.0.0.1:%d/%s" % (port, path)
            stem = os.path.join(folder, path + str(len(what)))
            with open(stem + ".kvx", "wb") as f:
                f.write(MARKER + kvx_code.replace("TARGET_URL", repr(url)).replace("BODY_BYTES", str(size)).encode())
            with open(stem + ".py", "w") as f:
                f.write(py_code.replace("TARGET_URL", repr(url)).replace("BODY_BYTES", str(size)))
            (ours, our_wall), (theirs, their_wall) = transfers_alone(
                [[kvx, stem + ".kvx"], ["/usr/bin/python3", stem + ".py"]], rounds)
            print("%s: kvx %.1f ms CPU (%.1f ms wall), pycurl %.1f ms CPU (%.1f ms wall), "
                  "CPU ratio kvx/pycurl %.3f%s" % (
                      what, ours * 1e3, our_wall * 1e3, theirs * 1e3, their_wall * 1e3, ours / theirs,
                      " (goal at most %.1f)" % goal if goal else " (for information)"))
    finally:
        nginx.kill()
        nginx.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
