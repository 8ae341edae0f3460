"""The tour's loopback HTTP server: takes the result the tour posts and answers in one line.
Usage: result_server.py PORT_FILE (it writes the port it listens on there)."""
import http.server
import os
import sys
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        fields = urllib.parse.parse_qs(self.rfile.read(length).decode("ascii", "replace"))
        card = fields.get("card", ["?"])[0]
        signature = fields.get("signature", [""])[0]
        answer = "stored the result of card %s (%d characters of signature)" % (card, len(signature))
        body = answer.encode()
        self.send_response(200 if self.path == "/result" else 404)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
# Written whole, then renamed: run-tour never reads half a number.
with open(sys.argv[1] + ".part", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(sys.argv[1] + ".part", sys.argv[1])
server.serve_forever()
