#!/usr/bin/python3
"""A loopback HTTP server with one route per kind of health answer, for tests.

Usage: health_server.py [PORT]   (0 or nothing: a free port)
/elsewhere/<port> redirects to /health on another port of 127.0.0.1.
Prints "PORT <n>" on standard output once it listens; runs until terminated.
"""
import gzip
import http.server
import json
import sys
import time

BOMB_DECODED_BYTES = 64 << 20
GZIP_BOMB = gzip.compress(bytes(BOMB_DECODED_BYTES), compresslevel=9)


def deep_array(depth):
    return b"[" * depth + b"]" * depth


FIXED = {
    "/health": (200, b'{"status":"ok"}'),
    "/caps": (200, b'{"status":"OK"}'),
    "/extra": (200, b'{"version":"1.2.3","status":"ok","checks":{"db":[1,2]}}'),
    "/no-status": (200, b'{"state":"ok"}'),
    "/status-not-string": (200, b'{"status":true}'),
    "/status-nested": (200, b'{"status":"up","inner":{"status":"ok"},"list":[{"status":"ok"}]}'),
    "/status-array": (200, b'{"status":["ok"]}'),
    "/unavailable": (503, b'{"status":"ok"}'),
    "/not-found": (404, b"no such page"),
    "/server-error": (500, b"<html>Internal Server Error</html>"),
    "/array": (200, b'["ok"]'),
    "/not-json": (200, b"status: ok"),
    "/trailing": (200, b'{"status":"ok"} x'),
    "/empty": (200, b""),
    "/deep": (200, deep_array(512 * 1024)),
    "/open-brackets": (200, b"[" * (1 << 20)),
    "/exact-limit": (200, b'{"status":"ok"}' + b" " * ((1 << 20) - 15)),
    "/over-limit": (200, b'{"status":"ok"}' + b" " * ((1 << 20) - 14)),
}


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def redirect(self, location):
        self.answer(302, b"", [("Location", location)])

    def stream(self, chunk, interval):
        """Sends `chunk` every `interval` seconds until the client goes away."""
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        try:
            while True:
                self.wfile.write(chunk)
                self.wfile.flush()
                time.sleep(interval)
        except OSError:
            pass

    def do_GET(self):
        path = self.path
        if path in FIXED:
            self.answer(*FIXED[path])
        elif path.startswith("/redirect/"):
            hops = int(path.rsplit("/", 1)[1])
            self.redirect("/health" if hops <= 1 else "/redirect/%d" % (hops - 1))
        elif path == "/loop":
            self.redirect("/loop")
        elif path.startswith("/elsewhere/"):
            self.redirect("http://127.0.0.1:%s/health" % path.rsplit("/", 1)[1])
        elif path == "/to-file":
            self.redirect("file:///etc/passwd")
        elif path == "/gzip-bomb":
            self.answer(200, GZIP_BOMB, [("Content-Encoding", "gzip")])
        elif path == "/endless":
            self.stream(b'{"status":"ok","pad":"' + b"x" * 65536, 0)
        elif path == "/trickle":
            self.stream(b" ", 0.4)
        elif path == "/stall":
            self.stream(b'{"status":', 3600)
        elif path == "/endless-headers":
            self.send_response(200)
            try:
                while True:
                    self.send_header("X-Pad", "x" * 1000)
                    self.flush_headers()
            except OSError:
                pass
        elif path == "/no-answer":
            time.sleep(3600)
        else:
            self.answer(404, b"unknown route")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that hang up early are what many routes are about


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    server = Server(("127.0.0.1", port), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
