#!/usr/bin/python3
"""Canned-answer HTTP server for credential endpoint tests; logs every request.

usage: aws_fake_server.py ROUTES_JSON LOG_FILE PORT_FILE

ROUTES_JSON maps "METHOD /path" (query left out) to {"status": 200, "body": "...",
"delay": seconds}; it is read again for every request, so a test may change it.
Unknown routes get 404. LOG_FILE gets one JSON object per request (method, path,
headers, body). The bound port is written to PORT_FILE once the server listens.
"""
import json
import os
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROUTES, LOG, PORT_FILE = sys.argv[1:4]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        path = self.path.split("?", 1)[0]
        with open(LOG, "a", encoding="utf-8") as log:
            log.write(json.dumps({"method": self.command, "path": path,
                                  "headers": {k.lower(): v for k, v in self.headers.items()},
                                  "body": body}) + "\n")
        with open(ROUTES, encoding="utf-8") as f:
            route = json.load(f).get(self.command + " " + path)
        if route is None:
            route = {"status": 404, "body": "not found"}
        time.sleep(route.get("delay", 0))
        payload = route.get("body", "").encode("utf-8")
        self.send_response(route.get("status", 200))
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_PUT = do_POST = handle_any

    def log_message(self, *args):
        pass


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(PORT_FILE + ".tmp", "w", encoding="utf-8") as f:
    f.write(str(server.server_address[1]))
os.rename(PORT_FILE + ".tmp", PORT_FILE)
server.serve_forever()
