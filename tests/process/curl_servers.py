"""HTTP and HTTPS servers on loopback for the curl tests, each on a free port, with
certificates that openssl makes at test time."""
import http.server
import os
import socketserver
import ssl
import subprocess
import threading
import time

PATTERN = bytes(range(251))


def pattern(size):
    """size bytes of a pattern that no power-of-two chunking repeats in step."""
    return (PATTERN * (size // len(PATTERN) + 1))[:size]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, body, status=200, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass  # trailers
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def record(self, body=b""):
        self.server.requests.append({"method": self.command, "path": self.path,
                                     "headers": list(self.headers.items()), "body": body})

    def route(self):
        body = self.read_body() if self.command in ("POST", "PUT") else b""
        self.record(body)
        path, _, query = self.path.partition("?")
        if path == "/hello":
            self.reply(b"hello")
        elif path == "/echo":
            self.reply(body)
        elif path == "/headers":
            lines = "".join("%s: %s\n" % item for item in self.headers.items())
            self.reply(lines.encode())
        elif path == "/redirect":
            self.reply(b"moved", 302, [("Location", "/hello")])
        elif path.startswith("/big/"):
            self.reply(pattern(int(path[5:])))
        elif path.startswith("/random/"):
            # Chunks that are all different strings: the pattern's repeat within a few MiB.
            self.reply(os.urandom(int(path[8:])))
        elif path == "/slow":
            time.sleep(float(query or "2"))
            self.reply(b"late")
        elif path == "/cookies":
            self.reply(b"cookies", 200, [("Set-Cookie", "first=1; Path=/"), ("Set-Cookie", "second=2; Path=/")])
        elif path.startswith("/status/"):
            self.reply(b"status", int(path[8:]))
        else:
            self.reply(b"not found", 404)

    do_GET = do_POST = do_PUT = do_HEAD = route


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, context=None):
        super().__init__(("127.0.0.1", 0), Handler)
        self.requests = []
        if context is not None:
            self.socket = context.wrap_socket(self.socket, server_side=True)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def handle_error(self, request, client_address):
        pass  # a client that refused the certificate, or hung up early

    def url(self, path, scheme="http"):
        return "%s://127.0.0.1:%d%s" % (scheme, self.server_address[1], path)

    def stop(self):
        self.shutdown()
        self.server_close()


def make_certificates(folder):
    """A CA, a server certificate for 127.0.0.1 and a client certificate (with its key in the
    same file), all signed by the CA. Returns their paths."""
    def openssl(*args, stdin=None):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True, input=stdin)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=kvx test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    for name, extensions in (("server", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"),
                             ("client", "extendedKeyUsage=clientAuth\n")):
        with open(os.path.join(folder, name + ".ext"), "w") as f:
            f.write("basicConstraints=CA:FALSE\n" + extensions)
        openssl("req", *ec, "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=kvx test " + name)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext")
    with open(os.path.join(folder, "client-with-key.pem"), "wb") as out:
        for part in ("client.pem", "client.key"):
            with open(os.path.join(folder, part), "rb") as f:
                out.write(f.read())
    return {name: os.path.join(folder, name) for name in
            ("ca.pem", "server.pem", "server.key", "client-with-key.pem")}


def tls_context(certificates, require_client=False, minimum=None):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificates["server.pem"], certificates["server.key"])
    if minimum is not None:
        context.minimum_version = minimum
    if require_client:
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(certificates["ca.pem"])
    return context
