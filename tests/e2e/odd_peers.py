#!/usr/bin/env python3
"""Peers that answer every request the same odd way, on 127.0.0.1:PORT:
  skewed-s3 PORT   an S3 endpoint whose clock is two hours behind: 403
                   RequestTimeTooSkewed with that Date, as S3 refuses a request
                   signed too far from its own time
  proxy-407 PORT   a forward proxy that demands authentication (407)
Prints "listening" once it accepts connections."""
import email.utils
import http.server
import sys
import time

MODE, PORT = sys.argv[1], int(sys.argv[2])
SKEW = 2 * 3600


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, headers, body):
        self.send_response_only(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if MODE == "skewed-s3":
            body = (b"<?xml version='1.0' encoding='UTF-8'?><Error><Code>RequestTimeTooSkewed"
                    b"</Code><Message>The difference between the request time and the current"
                    b" time is too large.</Message></Error>")
            date = email.utils.formatdate(time.time() - SKEW, usegmt=True)
            self.answer(403, [("Date", date), ("Content-Type", "application/xml")], body)
        else:
            self.answer(407, [("Proxy-Authenticate", 'Basic realm="site"')], b"")

    do_CONNECT = do_GET

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
print("listening", flush=True)
server.serve_forever()
