"""A loopback HTTP proxy that passes every request on to one target and records each exchange.

  recording_proxy.py <target base URL> <port file> <log file>

It listens on 127.0.0.1 on a free port, writes the port to <port file> once it accepts, and
appends one JSON line per exchange to <log file>: the path, the request body and the response
status and body (bodies as text, undecodable bytes replaced), and the request body's bytes in
hex. Tests use it to learn the secrets a
client was handed, so that they can look for them where they must not appear.
"""

import http.server
import json
import os
import sys
import threading
import urllib.error
import urllib.request

TARGET = sys.argv[1].rstrip("/")
PORT_FILE = sys.argv[2]
LOG_FILE = sys.argv[3]
LOG_LOCK = threading.Lock()
HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "host", "content-length"}


class KeepRedirects(urllib.request.HTTPRedirectHandler):
    """Redirects go back to the client as they came."""

    def redirect_request(self, *args, **kwargs):
        return None


OPENER = urllib.request.build_opener(KeepRedirects)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _forward(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP_BY_HOP}
        req = urllib.request.Request(TARGET + self.path, data=body if self.command != "GET" else None,
                                     headers=headers, method=self.command)
        try:
            with OPENER.open(req, timeout=60) as resp:
                status, resp_headers, answer = resp.status, resp.getheaders(), resp.read()
        except urllib.error.HTTPError as e:
            status, resp_headers, answer = e.code, e.headers.items(), e.read()
        with LOG_LOCK, open(LOG_FILE, "a") as log:
            log.write(json.dumps({
                "path": self.path,
                "request": body.decode("utf-8", "replace"),
                "request_hex": body.hex(),
                "status": status,
                "response": answer.decode("utf-8", "replace"),
            }) + "\n")
        self.send_response(status)
        for k, v in resp_headers:
            if k.lower() not in HOP_BY_HOP:
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    do_GET = do_POST = do_PUT = do_DELETE = _forward

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
tmp = PORT_FILE + ".tmp"
with open(tmp, "w") as f:
    f.write(str(server.server_address[1]))
os.replace(tmp, PORT_FILE)
server.serve_forever()
