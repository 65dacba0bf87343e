"""A small HTTP(S) server on 127.0.0.1 for the URL client and fetch tests.

usage: http_peer.py ROOT [CERT KEY]
Prints "PORT n" once it listens, and appends every request to
ROOT/requests.log as "METHOD PATH"; the body and Content-Type of the last
POST are kept as ROOT/posted.body and ROOT/posted.type. Paths:
  GET  /len/NAME        the file ROOT/NAME with a Content-Length, and as
                        Content-Type the text of ROOT/NAME.type when that
                        exists, else application/pkix-crl
  GET  /chunked/NAME    the file in 1000-byte chunks, no Content-Length
  GET  /endless         chunks of 64 KiB that never end
  GET  /endless-headers header lines that never end (no body ever comes)
  GET  /declared/N      announces Content-Length N and sends N zero bytes
  GET  /short           announces 100 bytes, sends 10 and closes
  GET  /status/N        an empty answer with status N
  GET  /redirect?to=URL a 302 to URL
  POST /echo            the request body back, its Content-Type in X-Got-Type
  POST /echo-chunked    the same without Content-Length
  POST /file/NAME       the file ROOT/NAME, whatever was posted
  GET  /loop/N          a new CA certificate "Loop N" whose caIssuers names
                        /loop/N+1, so a client following issuers never ends
  GET  /dl/NAME?OPTS    the file ROOT/NAME for downloads: a strong ETag (of the
                        content) and Last-Modified, Range "bytes=N-" and "N-M"
                        (206, 416 past the end) under If-Range (an ETag or a
                        date; a mismatch gives the whole file). Each request is
                        appended to ROOT/downloads.log as
                        "PATH|Range|If-Range|User-Agent". OPTS:
                          cut=K        close the connection after K body bytes
                          stall=K      send K body bytes, then nothing until the
                                       client goes (at most 60 s)
                          chunked=1    chunked coding, no Content-Length
                          close=1      neither: the body ends with the connection
                          plain=1      no ETag and no Last-Modified
                          etag=TEXT    this ETag instead
                          ignore_if_range=1  206 whatever If-Range says
                        and, for answers no honest server gives:
                          short_range=N  a 206 brings only the first N bytes
                                       of the range asked (its Content-Range
                                       says so)
                          crange=TEXT  a 206 says Content-Range TEXT (the
                                       body is the range asked)
                          pad=N        a 206 brings N more bytes than its
                                       range
                          rate=N       the body at N bytes a second
                          gate=K:NAME  (may repeat; not with chunked or
                                       rate) before body byte K, wait
                                       until the file ROOT/NAME exists (at
                                       most 60 s), so that a test decides
                                       when the answer goes on
"""
import datetime
import email.utils
import hashlib
import http.server
import os
import ssl
import sys
import threading
import time
import urllib.parse

ROOT = sys.argv[1]
LOCK = threading.Lock()
LOOP_KEY = []


def loop_cert(n, base):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import AuthorityInformationAccessOID, NameOID
    with LOCK:
        if not LOOP_KEY:
            LOOP_KEY.append(ec.generate_private_key(ec.SECP256R1()))
    key = LOOP_KEY[0]
    name = lambda k: x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Loop %d" % k)])
    now = datetime.datetime.now(datetime.timezone.utc)
    aia = x509.AuthorityInformationAccess([x509.AccessDescription(
        AuthorityInformationAccessOID.CA_ISSUERS, x509.UniformResourceIdentifier("%s/loop/%d" % (base, n + 1)))])
    cert = (x509.CertificateBuilder().subject_name(name(n)).issuer_name(name(n + 1))
            .public_key(key.public_key()).serial_number(1000 + n)
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
            .add_extension(aia, critical=False)
            .sign(key, hashes.SHA256()))
    return cert.public_bytes(serialization.Encoding.DER)


def wait_for_file(path, limit=60):
    until = time.monotonic() + limit
    while not os.path.exists(path) and time.monotonic() < until:
        time.sleep(0.01)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, body, status=200, extra=()):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def record(self):
        with LOCK, open(os.path.join(ROOT, "requests.log"), "a") as log:
            log.write("%s %s\n" % (self.command, self.path))

    def do_GET(self):
        self.record()
        url = urllib.parse.urlparse(self.path)
        parts = url.path.split("/", 2)
        kind = parts[1] if len(parts) > 1 else ""
        if kind == "len":
            path = os.path.join(ROOT, os.path.basename(parts[2]))
            if not os.path.isfile(path):
                self.send_body(b"", status=404)
                return
            content_type = "application/pkix-crl"
            if os.path.isfile(path + ".type"):
                with open(path + ".type") as f:
                    content_type = f.read()
            with open(path, "rb") as f:
                self.send_body(f.read(), extra=[("Content-Type", content_type)])
        elif kind == "dl":
            self.download(os.path.join(ROOT, os.path.basename(parts[2])), urllib.parse.parse_qs(url.query))
        elif kind == "loop":
            self.send_body(loop_cert(int(parts[2]), "http://127.0.0.1:%d" % self.server.server_address[1]))
        elif kind == "chunked":
            with open(os.path.join(ROOT, os.path.basename(parts[2])), "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(data), 1000):
                piece = data[i:i + 1000]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        elif kind == "endless":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            piece = b"\0" * 65536
            try:
                while True:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            except OSError:
                pass
            self.close_connection = True
        elif kind == "endless-headers":
            self.send_response(200)
            try:
                self.flush_headers()
                for i in range(10 ** 7):
                    self.wfile.write(b"X-Filler-%d: %s\r\n" % (i, b"x" * 200))
            except OSError:
                pass
            self.close_connection = True
        elif kind == "declared":
            n = int(parts[2])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            try:
                left = n
                while left:
                    k = min(left, 65536)
                    self.wfile.write(b"\0" * k)
                    left -= k
            except OSError:
                pass
            self.close_connection = True
        elif kind == "short":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.close_connection = True
        elif kind == "status":
            self.send_body(b"", status=int(parts[2]))
        elif kind == "redirect":
            to = urllib.parse.parse_qs(url.query)["to"][0]
            self.send_body(b"", status=302, extra=[("Location", to)])
        else:
            self.send_body(b"", status=404)

    def download(self, path, opts):
        opt = lambda k: opts[k][0] if k in opts else None
        with LOCK, open(os.path.join(ROOT, "downloads.log"), "a") as log:
            log.write("%s|%s|%s|%s\n" % (self.path, self.headers.get("Range", ""), self.headers.get("If-Range", ""),
                                         self.headers.get("User-Agent", "")))
        if not os.path.isfile(path):
            self.send_body(b"", status=404)
            return
        with open(path, "rb") as f:
            data = f.read()
        etag = opt("etag") or '"%s"' % hashlib.sha256(data).hexdigest()[:20]
        modified = email.utils.formatdate(int(os.path.getmtime(path)), usegmt=True)
        headers = [] if opt("plain") else [("ETag", etag), ("Last-Modified", modified)]
        status, body = 200, data
        wanted = self.headers.get("Range", "")
        if_range = self.headers.get("If-Range")
        matches = if_range is None or opt("ignore_if_range") or (
            if_range == etag if if_range.startswith(('"', "W/")) else if_range == modified)
        if wanted.startswith("bytes=") and matches and not opt("plain"):
            first, _, last = wanted[6:].partition("-")
            first = int(first)
            last = int(last) if last else len(data) - 1
            if first >= len(data):
                self.send_body(b"", status=416, extra=[("Content-Range", "bytes */%d" % len(data))])
                return
            last = min(last, len(data) - 1)
            if opt("short_range"):
                last = min(last, first + int(opt("short_range")) - 1)
            status, body = 206, data[first:last + 1]
            headers.append(("Content-Range", opt("crange") or "bytes %d-%d/%d" % (first, last, len(data))))
            if opt("pad"):
                body = body + b"x" * int(opt("pad"))
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        cut, stall = opt("cut"), opt("stall")
        if opt("chunked"):
            self.send_header("Transfer-Encoding", "chunked")
        elif opt("close"):
            self.send_header("Connection", "close")
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        send = body
        if cut is not None:
            send = body[:int(cut)]
        elif stall is not None:
            send = body[:int(stall)]
        try:
            if opt("chunked"):
                for i in range(0, len(send), 4000):
                    piece = send[i:i + 4000]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                if cut is None and stall is None:
                    self.wfile.write(b"0\r\n\r\n")
            elif opt("rate"):
                rate = int(opt("rate"))
                for i in range(0, len(send), rate):
                    self.wfile.write(send[i:i + rate])
                    self.wfile.flush()
                    time.sleep(1)
            else:
                at = 0
                for k, name in sorted((int(k), n) for k, _, n in (g.partition(":") for g in opts.get("gate", []))):
                    self.wfile.write(send[at:max(at, k)])
                    self.wfile.flush()
                    at = max(at, k)
                    wait_for_file(os.path.join(ROOT, os.path.basename(name)))
                self.wfile.write(send[at:])
            self.wfile.flush()
            if stall is not None:
                self.connection.settimeout(0.2)
                for _ in range(300):
                    try:
                        if not self.connection.recv(1):
                            break
                    except TimeoutError:
                        pass
        except OSError:
            pass
        self.close_connection = True

    def do_POST(self):
        self.record()
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n)
        with LOCK:
            with open(os.path.join(ROOT, "posted.body"), "wb") as f:
                f.write(body)
            with open(os.path.join(ROOT, "posted.type"), "w") as f:
                f.write(self.headers.get("Content-Type", ""))
        if self.path == "/echo":
            self.send_body(body, extra=[("X-Got-Type", self.headers.get("Content-Type", ""))])
        elif self.path == "/echo-chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body))
        elif self.path.startswith("/file/"):
            with open(os.path.join(ROOT, os.path.basename(self.path[6:])), "rb") as f:
                self.send_body(f.read(), extra=[("Content-Type", "application/ocsp-response")])
        else:
            self.send_body(b"", status=404)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if len(sys.argv) > 3:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
