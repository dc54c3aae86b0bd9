#!/usr/bin/python3
"""An HTTP front for an S3 peer on loopback that throttles as S3 does.

Usage: throttle_front.py UPSTREAM RATE LOG_FILE
Listens on a free 127.0.0.1 port and prints it as the first line of stdout.
Requests take a token from a bucket that holds at most RATE tokens and refills at
RATE a second; a request that finds it empty is answered 503 SlowDown, as S3
answers requests above a prefix's rate. Others are passed to UPSTREAM unchanged.
LOG_FILE gets one line per request: seconds since the start, method, path, status.
"""
import http.client
import http.server
import sys
import threading
import time

UPSTREAM = sys.argv[1].split("://", 1)[1]
RATE = float(sys.argv[2])
LOG = open(sys.argv[3], "a", buffering=1)
LOCK = threading.Lock()
START = time.monotonic()
BUCKET = {"tokens": RATE, "at": START}

SLOW_DOWN = (b'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>SlowDown</Code>'
             b"<Message>Please reduce your request rate.</Message></Error>")


def take_token():
    with LOCK:
        now = time.monotonic()
        BUCKET["tokens"] = min(RATE, BUCKET["tokens"] + (now - BUCKET["at"]) * RATE)
        BUCKET["at"] = now
        if BUCKET["tokens"] >= 1:
            BUCKET["tokens"] -= 1
            return True
        return False


class Front(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def record(self, status):
        with LOCK:
            LOG.write(f"{time.monotonic() - START:.3f} {self.command} {self.path} {status}\n")

    def relay(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        if not take_token():
            self.send_response(503)
            self.send_header("Content-Type", "application/xml")
            self.send_header("Content-Length", str(len(SLOW_DOWN)))
            self.end_headers()
            self.wfile.write(SLOW_DOWN)
            self.record(503)
            return
        upstream = http.client.HTTPConnection(UPSTREAM, timeout=60)
        headers = {k: v for k, v in self.headers.items() if k.lower() != "connection"}
        upstream.request(self.command, self.path, body=body, headers=headers)
        response = upstream.getresponse()
        data = response.read()
        self.send_response(response.status)
        for name, value in response.getheaders():
            if name.lower() not in ("connection", "transfer-encoding", "content-length"):
                self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)
        upstream.close()
        self.record(response.status)

    do_GET = do_HEAD = do_PUT = relay


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 1024


server = Server(("127.0.0.1", 0), Front)
print(server.server_address[1], flush=True)
server.serve_forever()
