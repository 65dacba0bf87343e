"""A time-stamping authority on 127.0.0.1 for the time-stamp client tests:
`openssl ts -reply` behind a small HTTP server.

usage: tsa_peer.py DIR CONFIG
Prints "PORT n" once it listens. Every request body is kept as DIR/last.tsq.
  POST /tsa          the answer of `openssl ts -reply -config CONFIG`
  POST /status/N     an empty answer with HTTP status N

Each connection has its own thread and is dropped after 10 s of silence:
when tests run in parallel, the port another test found free for its own
server can be given to this one, and that test's client (LDAP, FTP...)
then connects here and never finishes a request, which stalls a server
that serves one connection at a time. Requests
are answered one at a time, as they share DIR/last.* and the serial file.
"""
import http.server
import os
import subprocess
import sys
import threading

LOCK = threading.Lock()

DIR, CONFIG = sys.argv[1], sys.argv[2]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 10

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", kind="application/timestamp-reply"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with LOCK:
            self.reply(body)

    def reply(self, body):
        query = os.path.join(DIR, "last.tsq")
        with open(query, "wb") as f:
            f.write(body)
        if self.path.startswith("/status/"):
            self.answer(int(self.path.split("/")[2]))
            return
        if self.headers.get("Content-Type") != "application/timestamp-query":
            self.answer(415)
            return
        reply = os.path.join(DIR, "last.tsr")
        run = subprocess.run(["openssl", "ts", "-reply", "-config", CONFIG, "-queryfile", query, "-out", reply],
                             capture_output=True)
        if run.returncode != 0:
            self.answer(500)
            return
        with open(reply, "rb") as f:
            self.answer(200, f.read())


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("PORT", server.server_address[1], flush=True)
server.serve_forever()
