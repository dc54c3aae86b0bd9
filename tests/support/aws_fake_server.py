#!/usr/bin/python3
"""Canned-answer HTTP server for credential endpoint tests; logs every request.

usage: aws_fake_server.py ROUTES_JSON LOG_FILE PORT_FILE

ROUTES_JSON maps "METHOD /path" (query left out) to {"status": 200, "body": "...",
"delay": seconds, "sigv4_secret": ["..."]}; it is read again for every request, so a test may change it.
Unknown routes get 404. A route with "sigv4_secret" answers
403 SignatureDoesNotMatch unless botocore, signing the received request with one
of those secrets, gets the same signed headers and signature. LOG_FILE gets one JSON object per request (method, path,
headers, body). The bound port is written to PORT_FILE once the server listens.
"""
import datetime
import json
import os
import re
import sys
import time
import types

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROUTES, LOG, PORT_FILE = sys.argv[1:4]
AUTH = re.compile(r"AWS4-HMAC-SHA256 Credential=([^/]+)/\d{8}/([^/]+)/([^/]+)/aws4_request, "
                  r"SignedHeaders=([^,]+), Signature=([0-9a-f]{64})$")
SIGNATURE_ERROR = ("<ErrorResponse><Error><Code>SignatureDoesNotMatch</Code>"
                   "<Message>signature mismatch</Message></Error></ErrorResponse>")


def signature_matches(handler, body, secret):
    found = AUTH.match(handler.headers.get("Authorization", ""))
    if not found:
        return False
    access, region, service, signed, signature = found.groups()
    fixed = datetime.datetime.strptime(handler.headers["X-Amz-Date"], "%Y%m%dT%H%M%SZ")

    class FixedClock(datetime.datetime):
        @classmethod
        def utcnow(cls):
            return fixed

    botocore.auth.datetime = types.SimpleNamespace(datetime=FixedClock)
    headers = {name: handler.headers[name] for name in signed.split(";") if name != "host"}
    request = AWSRequest(method=handler.command, url="http://" + handler.headers["Host"] + handler.path,
                         headers=headers, data=body)
    token = handler.headers.get("X-Amz-Security-Token")
    botocore.auth.SigV4Auth(Credentials(access, secret, token), service, region).add_auth(request)
    expected = request.headers["Authorization"]
    return expected.endswith("SignedHeaders=" + signed + ", Signature=" + signature)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        body = raw.decode("utf-8", "replace")
        path = self.path.split("?", 1)[0]
        with open(LOG, "a", encoding="utf-8") as log:
            log.write(json.dumps({"method": self.command, "path": path,
                                  "headers": {k.lower(): v for k, v in self.headers.items()},
                                  "body": body}) + "\n")
        with open(ROUTES, encoding="utf-8") as f:
            route = json.load(f).get(self.command + " " + path)
        if route is None:
            route = {"status": 404, "body": "not found"}
        if "sigv4_secret" in route and not any(
                signature_matches(self, raw, secret) for secret in route["sigv4_secret"]):
            route = {"status": 403, "body": SIGNATURE_ERROR}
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
